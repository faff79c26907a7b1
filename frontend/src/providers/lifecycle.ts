// How a process's lifecycle reads on screen: liveness, dot colour, state text and a project's
// combined state. Every workspace page and the sidebar's tree share these; they sit with the
// providers because the attachment provider, too, refuses a process that is not live.
import type { LifecycleState, ProcessInfo } from "./workspace";

export type LifecycleColor = "green" | "amber" | "red" | "grey" | "darkgrey";

const LIVE: ReadonlySet<string> = new Set(["starting", "running", "stopping"]);

export function isLive(state: LifecycleState | null | undefined): boolean {
  return state != null && LIVE.has(state);
}

export function isProcessLive(process: ProcessInfo | null | undefined): boolean {
  return isLive(process?.lifecycleState);
}

export function lifecycleColor(state: LifecycleState | null | undefined): LifecycleColor {
  switch (state) {
    case "running":
      return "green";
    case "starting":
    case "stopping":
      return "amber";
    case "error":
      return "red";
    case "exited":
      return "grey";
    default:
      return "darkgrey";
  }
}

export function lifecycleLabel(process: Pick<ProcessInfo, "lifecycleState" | "exitCode"> | null | undefined): string {
  switch (process?.lifecycleState) {
    case "starting":
      return "Starting…";
    case "running":
      return "Running";
    case "stopping":
      return "Stopping…";
    case "error":
      return "Failed to start";
    case "exited":
      return process.exitCode == null || process.exitCode === 0 ? "Exited" : `Exited (code ${process.exitCode})`;
    default:
      return "Stopped";
  }
}

export type AggregateState = "error" | "starting" | "stopping" | "running" | "stopped";

export function aggregateState(processes: readonly (ProcessInfo | null | undefined)[]): AggregateState {
  const states = new Set(processes.map((process) => process?.lifecycleState));
  for (const state of ["error", "starting", "stopping", "running"] as const) if (states.has(state)) return state;
  return "stopped";
}

export type ProjectStatus = AggregateState | "attention_required";

export function projectStatus(aggregate: AggregateState, needsAttention: boolean): ProjectStatus {
  if (aggregate === "error") return "error";
  return needsAttention ? "attention_required" : aggregate;
}

/** A failed start or a non-zero exit: the row's action reads "RETRY" and its edge turns red. */
export function endedBadly(process: ProcessInfo | null | undefined): boolean {
  if (!process) return false;
  return process.lifecycleState === "error" || (process.lifecycleState === "exited" && process.exitCode != null && process.exitCode !== 0);
}
