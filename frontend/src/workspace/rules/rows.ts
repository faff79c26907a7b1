// The rows of one project, shared by the project page's table and the sidebar's tree: agents (with
// their sub-agents nested), then terminals, then commands.
import type { ProcessInfo, ProjectView, SessionView } from "@/providers/workspace";
import { isProcessLive } from "@/providers/lifecycle";
import { compareNames } from "./order";

export type RowKind = "agent" | "terminal" | "command";

export interface ProcessRow {
  key: string;
  kind: RowKind;
  typeLabel: string;
  name: string;
  sortName: string;
  text: string;
  processId: string | null;
  commandId?: string;
  sessionId?: string;
  children: ProcessRow[];
}

export interface RowInputs {
  project: ProjectView;
  sessions: readonly SessionView[];
  activityTitles?: Readonly<Record<string, string | null | undefined>>;
  /** The agent's identity mark; the agent-tools module supplies the real table. */
  agentLabel?: (session: SessionView) => string;
}

export function processRows({ project, sessions, activityTitles = {}, agentLabel = () => "AGT" }: RowInputs): ProcessRow[] {
  const own = sessions.filter((s) => s.projectId === project.id);
  const agents = own.filter((s) => s.kind === "agent");
  const agentIds = new Set(agents.map((s) => s.id));
  const agentRow = (s: SessionView): ProcessRow => ({
    key: `session:${s.id}`,
    kind: "agent",
    typeLabel: agentLabel(s),
    name: s.subagent?.title?.trim() || activityTitles[s.id]?.trim() || s.name,
    sortName: s.name,
    text: s.agentToolId ?? "",
    processId: s.id,
    sessionId: s.id,
    children: [],
  });
  const nestedUnder = (s: SessionView) =>
    s.subagent && s.subagent.parentSessionId !== s.id && agentIds.has(s.subagent.parentSessionId) ? s.subagent.parentSessionId : null;

  const top = agents.filter((s) => nestedUnder(s) === null).map(agentRow);
  const byParent = new Map(top.map((row) => [row.sessionId!, row]));
  const children = agents
    .filter((s) => nestedUnder(s) !== null)
    .sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt));
  for (const child of children) byParent.get(nestedUnder(child)!)?.children.push(agentRow(child));
  top.sort((a, b) => compareNames(a.sortName, b.sortName));

  const terminals = own
    .filter((s) => s.kind === "terminal")
    .map<ProcessRow>((s) => ({
      key: `session:${s.id}`,
      kind: "terminal",
      typeLabel: "TRM",
      name: s.name,
      sortName: s.name,
      text: "interactive shell",
      processId: s.id,
      sessionId: s.id,
      children: [],
    }))
    .sort((a, b) => compareNames(a.name, b.name));

  const commands = project.commands
    .map<ProcessRow>((c) => ({
      key: `command:${c.id}`,
      kind: "command",
      typeLabel: "CMD",
      name: c.name,
      sortName: c.name,
      text: c.command,
      processId: c.processId ?? null,
      commandId: c.id,
      children: [],
    }))
    .sort((a, b) => compareNames(a.name, b.name));

  return [...top, ...terminals, ...commands];
}

export type Tone = "ok" | "warn" | "err" | "dim";

export interface RowStatus {
  text: string;
  tone: Tone;
  live: boolean;
}

export interface ActivityDisplay {
  label: string;
  working: boolean;
  needsAttention: boolean;
}

export function rowStatus(row: Pick<ProcessRow, "kind">, process: ProcessInfo | null | undefined, activity?: ActivityDisplay | null): RowStatus {
  if (!process) return { text: "STOPPED", tone: "dim", live: false };
  const live = isProcessLive(process);
  if (row.kind === "agent" && activity) {
    return { text: activity.label.toUpperCase(), tone: activity.working ? "ok" : activity.needsAttention ? "warn" : "dim", live };
  }
  switch (process.lifecycleState) {
    case "running":
      return { text: "RUNNING", tone: "ok", live };
    case "starting":
      return { text: "STARTING", tone: "ok", live };
    case "stopping":
      return { text: "STOPPING", tone: "warn", live };
    case "error":
      return { text: "FAILED", tone: "err", live };
    case "exited":
      return process.exitCode != null && process.exitCode !== 0
        ? { text: `EXIT ${process.exitCode}`, tone: "err", live: false }
        : { text: "EXITED", tone: "dim", live };
    default:
      return { text: "STOPPED", tone: "dim", live };
  }
}

/** Flattens rows with their children, for counting and lookups. */
export function allRows(rows: readonly ProcessRow[]): ProcessRow[] {
  return rows.flatMap((row) => [row, ...allRows(row.children)]);
}
