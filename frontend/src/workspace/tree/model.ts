// The workspace rules the shell's lists share: labels, colours, project order and the process
// rows of a project (the order the sidebar shows and the process shortcuts count in).
import type { Activity, AgentTool, LifecycleState, ProcessInfo, ProjectView, SessionView } from "@/providers/workspace";
import { needsAttention } from "@/workspace/rules/attention";
import { agentFamily, agentMark, shownActivity, type AgentFamily } from "@/workspace/agents/display";
import * as rules from "@/workspace/rules";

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

// Agent labels, the shown activity and display names come from the agent display rules.
export { activityLabel, shownActivity as sessionActivity, agentSessionName as sessionDisplayTitle } from "@/workspace/agents/display";

export { compareNames, orderProjects as orderedProjects } from "@/workspace/rules";

export function projectProcesses(project: ProjectView, sessions: readonly SessionView[], processes: Readonly<Record<string, ProcessInfo>>) {
  return Object.values(processes).filter((p) => p.projectId === project.id || sessions.some((s) => s.id === p.id && s.projectId === project.id));
}

export type Brand = AgentFamily | null;

export function agentBrand(session: Pick<SessionView, "agentToolId">, tools: readonly AgentTool[]): Brand {
  return agentFamily(session.agentToolId, tools);
}

export const brandLabel = agentMark;

/** A row of the shared rules with what the tree draws besides: the agent's family and the session. */
export interface ProcessRow extends Omit<rules.ProcessRow, "children"> {
  brand: Brand;
  session?: SessionView;
  children: ProcessRow[];
}

export function processRows(
  project: ProjectView,
  sessions: readonly SessionView[],
  activityTitles: Readonly<Record<string, string | null | undefined>>,
  tools: readonly AgentTool[],
): ProcessRow[] {
  const byId = new Map(sessions.map((s) => [s.id, s]));
  const extend = (row: rules.ProcessRow): ProcessRow => {
    const session = row.sessionId ? byId.get(row.sessionId) : undefined;
    return { ...row, brand: row.kind === "agent" && session ? agentBrand(session, tools) : null, session, children: row.children.map(extend) };
  };
  return rules.processRows({ project, sessions, activityTitles, agentLabel: (s) => agentMark(agentBrand(s, tools)) }).map(extend);
}

export function rowPath(project: ProjectView, row: ProcessRow): string {
  return row.kind === "command" ? rules.commandPath(project.id, row.commandId!) : rules.sessionPath(project.id, row.session!.id);
}

export function attentionCount(project: ProjectView, sessions: readonly SessionView[], processes: Readonly<Record<string, ProcessInfo>>, activities: Readonly<Record<string, Activity>>): number {
  return sessions.filter((s) => s.projectId === project.id && needsAttention(shownActivity(s, processes, activities))).length;
}

// The project named by the current route ("/projects/:id" or below), when it exists.
export function currentProject(pathname: string, projects: readonly ProjectView[]): ProjectView | undefined {
  const match = /^\/projects\/([^/]+)/.exec(pathname);
  if (!match) return undefined;
  const id = decodeURIComponent(match[1]);
  return projects.find((p) => p.id === id);
}
