// The words of the quit confirmation: what is still running, counted by kind.

export type ProcessKind = "command" | "terminal" | "agent";

export interface RunningProcessEntry {
  id: string;
  name: string;
  kind: ProcessKind;
  projectId: string;
}

export interface RunningProcessSummary {
  total: number;
  commands: number;
  terminals: number;
  agents: number;
  processes: RunningProcessEntry[];
}

const kindLabels: Record<ProcessKind, string> = { agent: "Agent", terminal: "Terminal", command: "Command" };

export function kindLabel(kind: string): string {
  return kindLabels[kind as ProcessKind] ?? kind;
}

// Agents first, then terminals, then commands; kinds with nothing running are left out.
export function countPhrases(summary: Pick<RunningProcessSummary, "agents" | "terminals" | "commands">): string[] {
  const rows: Array<[number, string]> = [
    [summary.agents, "agent"],
    [summary.terminals, "terminal"],
    [summary.commands, "command"],
  ];
  return rows.filter(([count]) => count > 0).map(([count, noun]) => `${count} ${noun}${count === 1 ? "" : "s"}`);
}

export function quitMessage(summary: RunningProcessSummary): string {
  const pronoun = summary.total === 1 ? "it" : "they";
  return (
    `Quitting will stop ${countPhrases(summary).join(", ")} still running in your projects — ` +
    `${pronoun} will be force-stopped and any unsaved output will be lost.`
  );
}
