// The workspace rules the shell's lists share: labels, colours, project order and the process
// rows of a project (the order the sidebar shows and the process shortcuts count in).
import type { Activity, AgentTool, LifecycleState, ProcessInfo, ProjectView, SessionView } from "@/providers/workspace";
import { isLive, needsAttention } from "@/shell/shortcuts/attention";
import * as rules from "@/workspace/rules";
import { compareNames } from "@/workspace/rules";

// The shared lifecycle text, with "Not started" for a row that has no process yet.
export function lifecycleLabel(process: ProcessInfo | undefined | null): string {
  return process ? rules.lifecycleLabel(process) : "Not started";
}

export const lifecycleDotClass: Record<LifecycleState, string> = {
  running: "bg-green-500",
  starting: "bg-amber-500",
  stopping: "bg-amber-500",
  error: "bg-red-500",
  exited: "bg-gray-400",
  stopped: "bg-gray-600",
};

export function dotClass(state: string | undefined | null): string {
  return lifecycleDotClass[(state ?? "stopped") as LifecycleState] ?? lifecycleDotClass.stopped;
}

export type { AggregateState } from "@/workspace/rules";
export { aggregateState } from "@/workspace/rules";

const activityLabels: Record<string, string> = {
  starting: "Starting…",
  working: "Working",
  waiting_for_input: "Input required",
  waiting_for_permission: "Permission required",
  completed: "Done",
  idle: "Idle",
  unknown: "Running",
};

export function activityLabel(activity: Activity): string {
  return activityLabels[activity.state] ?? "Running";
}

// An activity counts only for an agent session whose process is live.
export function sessionActivity(
  session: SessionView,
  processes: Readonly<Record<string, ProcessInfo>>,
  activities: Readonly<Record<string, Activity>>,
): Activity | null {
  if (session.kind !== "agent" || !isLive(processes[session.id]?.lifecycleState)) return null;
  return activities[session.id] ?? null;
}

export function sessionDisplayTitle(session: SessionView, activity: Activity | null): string {
  const title = activity?.title?.trim();
  return title ? title : session.name;
}

export { compareNames, orderProjects as orderedProjects } from "@/workspace/rules";

export function projectProcesses(project: ProjectView, sessions: readonly SessionView[], processes: Readonly<Record<string, ProcessInfo>>) {
  return Object.values(processes).filter((p) => p.projectId === project.id || sessions.some((s) => s.id === p.id && s.projectId === project.id));
}

export type Brand = "claude" | "codex" | "gemini" | "opencode" | null;
const brands = ["claude", "codex", "gemini", "opencode"] as const;
const brandLabels: Record<string, string> = { claude: "CLD", codex: "CDX", gemini: "GEM", opencode: "OPC" };

export function agentBrand(session: Pick<SessionView, "agentToolId">, tools: readonly AgentTool[]): Brand {
  const id = session.agentToolId ?? "";
  if ((brands as readonly string[]).includes(id)) return id as Brand;
  const tool = tools.find((t) => t.id === id);
  const command = typeof tool?.command === "string" ? tool.command : "";
  const last = (command.split(/[\\/]/).pop() ?? "").replace(/\.(exe|cmd|bat|ps1)$/i, "").toLowerCase();
  return (brands as readonly string[]).includes(last) ? (last as Brand) : null;
}

export function brandLabel(brand: Brand): string {
  return brand ? brandLabels[brand] : "AGT";
}

export interface ProcessRow {
  key: string;
  kind: "agent" | "terminal" | "command";
  typeLabel: string;
  brand: Brand;
  name: string;
  sortName: string;
  processId: string | null;
  session?: SessionView;
  commandId?: string;
  children: ProcessRow[];
}

export function processRows(
  project: ProjectView,
  sessions: readonly SessionView[],
  activityTitles: Readonly<Record<string, string | null | undefined>>,
  tools: readonly AgentTool[],
): ProcessRow[] {
  const own = sessions.filter((s) => s.projectId === project.id);
  const agentRow = (s: SessionView): ProcessRow => {
    const brand = agentBrand(s, tools);
    const title = s.subagent?.title?.trim() || activityTitles[s.id]?.trim();
    return { key: "session:" + s.id, kind: "agent", typeLabel: brandLabel(brand), brand, name: title || s.name, sortName: s.name, processId: s.id, session: s, children: [] };
  };
  const agents = own.filter((s) => s.kind === "agent");
  const agentIds = new Set(agents.map((s) => s.id));
  const rowsById = new Map(agents.map((s) => [s.id, agentRow(s)]));
  const top: ProcessRow[] = [];
  const byCreation = [...agents].sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt));
  for (const s of byCreation) {
    const parent = s.subagent?.parentSessionId;
    if (parent && parent !== s.id && agentIds.has(parent)) rowsById.get(parent)!.children.push(rowsById.get(s.id)!);
  }
  for (const s of agents) {
    const parent = s.subagent?.parentSessionId;
    if (!(parent && parent !== s.id && agentIds.has(parent))) top.push(rowsById.get(s.id)!);
  }
  top.sort((a, b) => compareNames(a.sortName, b.sortName));
  const terminals = own
    .filter((s) => s.kind === "terminal")
    .map<ProcessRow>((s) => ({ key: "session:" + s.id, kind: "terminal", typeLabel: "TRM", brand: null, name: s.name, sortName: s.name, processId: s.id, session: s, children: [] }))
    .sort((a, b) => compareNames(a.name, b.name));
  const commands = project.commands
    .map<ProcessRow>((c) => ({ key: "command:" + c.id, kind: "command", typeLabel: "CMD", brand: null, name: c.name, sortName: c.name, processId: c.processId ?? null, commandId: c.id, children: [] }))
    .sort((a, b) => compareNames(a.name, b.name));
  return [...top, ...terminals, ...commands];
}

export function rowPath(project: ProjectView, row: ProcessRow): string {
  return row.kind === "command" ? `/projects/${project.id}/command/${row.commandId}` : `/projects/${project.id}/session/${row.session!.id}`;
}

export function attentionCount(project: ProjectView, sessions: readonly SessionView[], processes: Readonly<Record<string, ProcessInfo>>, activities: Readonly<Record<string, Activity>>): number {
  return sessions.filter((s) => s.projectId === project.id && needsAttention(sessionActivity(s, processes, activities))).length;
}

// The project named by the current route ("/projects/:id" or below), when it exists.
export function currentProject(pathname: string, projects: readonly ProjectView[]): ProjectView | undefined {
  const match = /^\/projects\/([^/]+)/.exec(pathname);
  if (!match) return undefined;
  const id = decodeURIComponent(match[1]);
  return projects.find((p) => p.id === id);
}
