// Agents waiting for the user, in the order Ctrl+backquote visits them.
import type { Activity, ProcessInfo, SessionView } from "@/providers/workspace";
import { isLive } from "@/providers/lifecycle";
import { sessionPath as pathOfSession } from "./paths";

export const ATTENTION_STATES: readonly string[] = ["waiting_for_input", "waiting_for_permission", "completed"];

export { isLive };

export function needsAttention(activity: Pick<Activity, "state"> | undefined | null): boolean {
  return !!activity && ATTENTION_STATES.includes(activity.state);
}

export function sessionPath(session: Pick<SessionView, "projectId" | "id">): string {
  return pathOfSession(session.projectId, session.id);
}

export function nextWaitingAgent(
  sessions: readonly SessionView[],
  processes: Readonly<Record<string, ProcessInfo>>,
  activities: Readonly<Record<string, Activity>>,
  currentPath: string,
): string | null {
  const waiting: { path: string; at: number }[] = [];
  for (const session of sessions) {
    if (session.kind !== "agent" || !isLive(processes[session.id]?.lifecycleState)) continue;
    const activity = activities[session.id];
    if (!needsAttention(activity)) continue;
    const at = Date.parse(activity.detectedAt);
    waiting.push({ path: sessionPath(session), at: Number.isNaN(at) ? 0 : at });
  }
  if (waiting.length === 0) return null;
  waiting.sort((a, b) => a.at - b.at);
  const current = waiting.findIndex((entry) => entry.path === currentPath);
  return current === -1 ? waiting[0].path : waiting[(current + 1) % waiting.length].path;
}
