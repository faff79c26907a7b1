// One-line reports shown after project starts and corvexa.yml syncs, the relative time of the
// last run, and the command form's environment and watch texts.

export interface CorvexaSyncReport {
  added: string[];
  updated: string[];
  removed: string[];
}

export interface StartReport {
  started: string[];
  alreadyRunning: string[];
  skippedUntrusted: string[];
  failed: string[];
  corvexa?: CorvexaSyncReport | null;
}

function corvexaChanges(report: CorvexaSyncReport): string {
  const parts: string[] = [];
  if (report.added.length) parts.push(`imported ${report.added.join(", ")}`);
  if (report.updated.length) parts.push(`updated ${report.updated.join(", ")}`);
  if (report.removed.length) parts.push(`removed ${report.removed.join(", ")}`);
  return parts.length ? `corvexa.yml: ${parts.join("; ")} — review & trust before running` : "";
}

export function corvexaNotice(report: CorvexaSyncReport): string {
  return corvexaChanges(report) || "corvexa.yml is in sync";
}

export function startSummary(report: StartReport): string {
  const parts: string[] = [];
  if (report.started.length) parts.push(`started ${report.started.join(", ")}`);
  if (report.alreadyRunning.length) parts.push(`already running: ${report.alreadyRunning.join(", ")}`);
  if (report.skippedUntrusted.length) parts.push(`skipped (untrusted): ${report.skippedUntrusted.join(", ")}`);
  if (report.failed.length) parts.push(`failed: ${report.failed.join("; ")}`);
  const sync = report.corvexa ? corvexaChanges(report.corvexa) : "";
  const text = [parts.join(" · "), sync].filter(Boolean).join(" — ");
  return text || "Nothing to start";
}

export function relativeTime(time: string | null | undefined, now: number = Date.now()): string {
  if (!time) return "—";
  const then = Date.parse(time);
  if (Number.isNaN(then)) return "—";
  const seconds = Math.floor((now - then) / 1000);
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

/**
 * The time of the project's latest run. A process record lives only while the core runs, so after a
 * restart the stored sessions still say when they were started (a sub-agent that was never launched
 * has not run); the latest of both is the last run.
 */
export function lastRunTime(
  startedTimes: ReadonlyArray<string | null | undefined>,
  sessions: ReadonlyArray<{ createdAt: string; subagent?: { launched: boolean } | null }>,
): string | undefined {
  const times = [...startedTimes];
  for (const session of sessions) {
    if (session.subagent && !session.subagent.launched) continue;
    times.push(session.createdAt);
  }
  return times
    .filter((t): t is string => typeof t === "string" && !Number.isNaN(Date.parse(t)))
    .sort((a, b) => Date.parse(a) - Date.parse(b))
    .at(-1);
}

export function envToText(env: Readonly<Record<string, string>> | null | undefined): string {
  return Object.keys(env ?? {})
    .sort()
    .map((key) => `${key}=${env![key]}`)
    .join("\n");
}

export function parseEnvText(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    env[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return env;
}

export function parseWatchText(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean);
}
