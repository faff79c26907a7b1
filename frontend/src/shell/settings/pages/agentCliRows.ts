// The rows of the "Agent CLIs" card: what the core answers for each agent program, and how a row
// shows it (badges and buttons).

export type McpInstallState = "not_installed" | "installed" | "stale" | "agent_missing";
export type SkillInstallState = "not_installed" | "installed" | "outdated";

export interface IntegrationStatus {
  agentId: string;
  name: string;
  mcp: McpInstallState;
  skill: SkillInstallState;
  configPath: string;
  skillPath: string;
  detail: string | null;
}

export type BadgeTone = "success" | "neutral" | "warning" | "error";

export const MCP_BADGES: Record<McpInstallState, { text: string; tone: BadgeTone }> = {
  installed: { text: "MCP installed", tone: "success" },
  not_installed: { text: "MCP not installed", tone: "neutral" },
  stale: { text: "MCP stale", tone: "warning" },
  agent_missing: { text: "CLI not found", tone: "error" },
};

export const SKILL_BADGES: Record<SkillInstallState, { text: string; tone: BadgeTone }> = {
  installed: { text: "Skill installed", tone: "success" },
  not_installed: { text: "Skill not installed", tone: "neutral" },
  outdated: { text: "Skill outdated", tone: "warning" },
};

export interface RowButtons {
  install: { label: "Repair" | "Install"; disabled: boolean } | null;
  remove: { disabled: boolean } | null;
}

// Repair when something is stale or outdated; Install when something is missing (not while the
// program itself is missing); Remove whenever something of ours is there.
export function rowButtons(row: Pick<IntegrationStatus, "mcp" | "skill">, busy: boolean): RowButtons {
  let install: RowButtons["install"] = null;
  if (row.mcp === "stale" || row.skill === "outdated") {
    install = { label: "Repair", disabled: busy };
  } else if (row.mcp === "not_installed" || row.skill === "not_installed") {
    install = { label: "Install", disabled: busy || row.mcp === "agent_missing" };
  }
  const removable = (row.mcp !== "not_installed" && row.mcp !== "agent_missing") || row.skill !== "not_installed";
  return { install, remove: removable ? { disabled: busy } : null };
}

// The answer replaces the row of the same agent.
export function replaceRow(rows: IntegrationStatus[], answer: IntegrationStatus): IntegrationStatus[] {
  return rows.map((row) => (row.agentId === answer.agentId ? answer : row));
}

export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
