// Display state of the sidebar's workspace tree and the row rules it shows.
import { endedBadly } from "@/providers/lifecycle";
import type { Activity, ProcessInfo, SessionView } from "@/providers/workspace";
import { isLive, needsAttention } from "@/workspace/rules/attention";
import { activityDisplay } from "@/workspace/agents/display";
import { rowStatus, startSummary } from "@/workspace/rules";
import type { ProcessRow } from "./model";

export const EXPANDED_PROJECTS_KEY = "workspace-expanded-projects";
export const SUBAGENT_GROUPS_KEY = "corvexa-subagent-groups";

export function readExpandedProjects(storage: Storage = window.localStorage): string[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(EXPANDED_PROJECTS_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

export function readSubagentGroups(storage: Storage = window.localStorage): Record<string, boolean> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(SUBAGENT_GROUPS_KEY) ?? "{}");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, open]) => typeof open === "boolean")) as Record<string, boolean>;
  } catch {
    return {};
  }
}

export type Tone = "ok" | "warn" | "err" | "dim";

export interface SubagentStatus {
  label: string;
  tone: Tone;
  finished: boolean;
  attention: boolean;
}

export function subagentStatus(session: SessionView, process: ProcessInfo | undefined, activity: Activity | undefined): SubagentStatus {
  const result = session.subagent?.result;
  if (result) return { label: result.status === "failed" ? "failed" : "done", tone: result.status === "failed" ? "err" : "ok", finished: true, attention: false };
  if (process && isLive(process.lifecycleState)) {
    const attention = needsAttention(activity);
    const state = activity?.state;
    if (state === "waiting_for_input" || state === "waiting_for_permission") return { label: "waiting…", tone: "warn", finished: false, attention };
    if (state === "idle" || state === "completed") return { label: "idle", tone: "dim", finished: false, attention };
    return { label: "working", tone: "ok", finished: false, attention };
  }
  // A stop that was asked for is no failure, whatever code the signal left.
  if (endedBadly(process))
    return { label: "failed", tone: "err", finished: true, attention: false };
  if (!process && !session.subagent?.launched) return { label: "idle", tone: "dim", finished: false, attention: false };
  return { label: "stopped", tone: "dim", finished: true, attention: false };
}

export function groupSummary(children: readonly ProcessRow[], status: (row: ProcessRow) => SubagentStatus) {
  const statuses = children.map(status);
  const total = children.length;
  const done = statuses.filter((s) => s.label === "done").length;
  return {
    total,
    done,
    allFinished: total > 0 && statuses.every((s) => s.finished),
    attention: statuses.some((s) => s.attention),
    text: `${total} ${total === 1 ? "sub-agent" : "sub-agents"} · ${done} done`,
  };
}

// A stored choice wins; without one a group is open unless every child has finished.
export function isGroupOpen(stored: Record<string, boolean>, parentProcessId: string, allFinished: boolean): boolean {
  return stored[parentProcessId] ?? !allFinished;
}

// The row's status text by the rules the project page's table uses.
export function rowStatusText(row: ProcessRow, process: ProcessInfo | undefined, activity: Activity | null): string {
  return rowStatus(row, process, activityDisplay(activity)).text;
}

// Moved left and up to fit before the right and bottom edges, but never past the left or top
// edge: in a window narrower or shorter than the menu, its start stays reachable.
export function menuPosition(x: number, y: number, width: number, height: number, menuHeight: number) {
  return { left: Math.max(0, Math.min(x, width - 230)), top: Math.max(0, Math.min(y, height - menuHeight)) };
}

// One line of the start summary that project start and restart answer.
export interface StartSummary {
  started?: string[];
  alreadyRunning?: string[];
  skippedUntrusted?: string[];
  failed?: string[];
  corvexa?: { added?: string[]; updated?: string[]; removed?: string[] } | null;
}

export function startSummaryText(summary: StartSummary | null | undefined): string {
  const sync = summary?.corvexa;
  return startSummary({
    started: summary?.started ?? [],
    alreadyRunning: summary?.alreadyRunning ?? [],
    skippedUntrusted: summary?.skippedUntrusted ?? [],
    failed: summary?.failed ?? [],
    corvexa: sync ? { added: sync.added ?? [], updated: sync.updated ?? [], removed: sync.removed ?? [] } : null,
  });
}
