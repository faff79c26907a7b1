// How agent tools and agent sessions read on screen: probe badges, activity labels, the identity
// mark of a session's agent, and the argument text of the tool forms. Pure functions; every page
// that shows an agent tool or an agent session uses these.
import type { Activity, AgentProbe, AgentTool, ProcessInfo, SessionView } from "@/providers/workspace";
import { needsAttention } from "@/workspace/rules/attention";
import { isProcessLive } from "@/providers/lifecycle";
import type { ActivityDisplay } from "@/workspace/rules/rows";

export type BadgeVariant = "success" | "error" | "warning" | "neutral";

export interface ProbeBadge {
  label: string;
  variant: BadgeVariant;
}

const PROBE_BADGES: Record<AgentProbe["status"], ProbeBadge> = {
  ready: { label: "Ready", variant: "success" },
  missing: { label: "Missing", variant: "error" },
  broken: { label: "Broken", variant: "error" },
  unknown: { label: "Unknown", variant: "warning" },
};
const CHECKING: ProbeBadge = { label: "Checking…", variant: "neutral" };

/** The badge of a probe; no probe yet reads as checking. */
export function probeBadge(probe: AgentProbe | null | undefined): ProbeBadge {
  return (probe && PROBE_BADGES[probe.status]) || CHECKING;
}

/** A menu that starts agents offers a tool unless it is known to be missing. */
export function toolSelectable(probe: AgentProbe | null | undefined): boolean {
  return probe?.status !== "missing";
}

const ACTIVITY_LABELS: Record<string, string> = {
  starting: "Starting…",
  working: "Working",
  waiting_for_input: "Input required",
  waiting_for_permission: "Permission required",
  completed: "Done",
  idle: "Idle",
  unknown: "Running",
};

/** A state this page does not know reads like "unknown". */
export function activityLabel(activity: Pick<Activity, "state">): string {
  return ACTIVITY_LABELS[activity.state] ?? ACTIVITY_LABELS.unknown;
}

/** What a row or a process page shows of an agent's activity. */
export function activityDisplay(activity: Activity | null): ActivityDisplay | null {
  if (!activity) return null;
  return { label: activityLabel(activity), working: activity.state === "working" || activity.state === "starting", needsAttention: needsAttention(activity) };
}

/** The activity a session shows: only an agent session whose process is live has one. */
export function shownActivity(
  session: Pick<SessionView, "id" | "kind">,
  processes: Readonly<Record<string, ProcessInfo>>,
  activities: Readonly<Record<string, Activity>>,
): Activity | null {
  if (session.kind !== "agent" || !isProcessLive(processes[session.id])) return null;
  return activities[session.id] ?? null;
}

/** An agent session's name on screen: its activity's title when it has one, else its own name. */
export function agentSessionName(session: Pick<SessionView, "name">, activity: Activity | null | undefined): string {
  const title = activity?.title?.trim();
  return title ? title : session.name;
}

export const AGENT_FAMILIES = ["claude", "codex", "gemini", "opencode"] as const;
export type AgentFamily = (typeof AGENT_FAMILIES)[number];

function asFamily(text: string): AgentFamily | null {
  return (AGENT_FAMILIES as readonly string[]).includes(text) ? (text as AgentFamily) : null;
}

/** The program a command names, as a family would: the file name without a Windows extension. */
function programName(command: string): string {
  const file = command.trim().split(/[\\/]/).pop() ?? "";
  return file.replace(/\.(exe|cmd|bat|ps1)$/i, "").toLowerCase();
}

/** The family of a session's agent: a built-in id, or a tool whose program is one of them. */
export function agentFamily(agentToolId: string | null | undefined, tools: readonly AgentTool[]): AgentFamily | null {
  if (!agentToolId) return null;
  const builtin = asFamily(agentToolId);
  if (builtin) return builtin;
  const tool = tools.find((t) => t.id === agentToolId);
  return tool && typeof tool.command === "string" ? asFamily(programName(tool.command)) : null;
}

const MARKS: Record<AgentFamily, string> = { claude: "CLD", codex: "CDX", gemini: "GEM", opencode: "OPC" };

export function agentMark(family: AgentFamily | null): string {
  return family ? MARKS[family] : "AGT";
}

// Whole class names, so the style build finds each of them in this file.
const MARK_CLASSES: Record<AgentFamily, string> = {
  claude: "text-agent-claude-ink border-agent-claude-ink/50 dark:text-agent-claude dark:border-agent-claude/50",
  codex: "text-agent-codex-ink border-agent-codex-ink/50 dark:text-agent-codex dark:border-agent-codex/50",
  gemini: "text-agent-gemini-ink border-agent-gemini-ink/50 dark:text-agent-gemini dark:border-agent-gemini/50",
  opencode: "text-agent-opencode-ink border-agent-opencode-ink/50 dark:text-agent-opencode dark:border-agent-opencode/50",
};

/** Text and border colour of a family's mark; a session of no family has none. */
export function agentMarkClass(family: AgentFamily | null): string {
  return family ? MARK_CLASSES[family] : "";
}

/** The attachment template that applies when a tool's own field is blank. */
export function defaultAttachmentTemplate(toolId: string): string {
  return toolId === "gemini" ? "@{escapedPath}" : "{path}";
}

/** Arguments typed as one text: split at runs of white space, empty pieces dropped. */
export function splitArgs(text: string): string[] {
  return text.split(/\s+/).filter((piece) => piece !== "");
}

export function joinArgs(args: readonly string[] | null | undefined): string {
  return (args ?? []).join(" ");
}
