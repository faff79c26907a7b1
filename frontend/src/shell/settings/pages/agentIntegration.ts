// The rules of the Agent Integration page: the MCP settings and status it shows, how a typed number
// becomes a setting, and the list of recent tool calls.

export interface McpSettings {
  enabled: boolean;
  injectIntoSessions: boolean;
  requireApproval: boolean;
  maxConcurrentPerParent: number;
  maxConcurrentTotal: number;
  autoStopMinutes: number;
  retentionHours: number;
}

export interface McpStatus {
  enabled?: boolean;
  running: boolean;
  port?: number | null;
  endpointFile?: string;
  relayCommand?: string[];
}

export interface AuditEntry {
  at: string;
  caller: string;
  tool: string;
  ok: boolean;
  summary: string;
}

export type NumberSettingKey = "maxConcurrentPerParent" | "maxConcurrentTotal" | "autoStopMinutes" | "retentionHours";

export interface NumberField {
  id: string;
  label: string;
  key: NumberSettingKey;
  minimum: number;
  help: string;
}

export const NUMBER_FIELDS: readonly NumberField[] = [
  { id: "mcp-max-parent", label: "Max per parent", key: "maxConcurrentPerParent", minimum: 1, help: "Most sub-agents a single agent can have running at once." },
  { id: "mcp-max-total", label: "Max total", key: "maxConcurrentTotal", minimum: 1, help: "Most sub-agents running across all projects." },
  { id: "mcp-auto-stop", label: "Auto-stop after (minutes)", key: "autoStopMinutes", minimum: 0, help: "Stop a sub-agent this long after it reports a result. 0 = never." },
  { id: "mcp-retention", label: "Remove finished after (hours)", key: "retentionHours", minimum: 0, help: "Remove finished sub-agents after this long. 0 = keep until the parent is removed." },
];

export const ACTIVITY_LIMIT = 100;
export const COPIED_MS = 1500;

/** The value a number field commits: the floor of the typed number, at least `minimum`; text that is no number keeps `current`. */
export function commitNumber(text: string, minimum: number, current: number): number {
  const value = Math.floor(Number(text));
  if (!Number.isFinite(value)) return current;
  return Math.max(value, minimum);
}

export function statusLine(status: McpStatus | null): string {
  if (!status?.running) return "Stopped";
  return `Running on port ${status.port ?? "?"}`;
}

export function relayText(status: McpStatus | null): string {
  return (status?.relayCommand ?? []).join(" ");
}

/** The audit log arrives oldest first; the page lists the newest first. */
export function initialActivity(entries: readonly AuditEntry[]): AuditEntry[] {
  return [...entries].reverse().slice(0, ACTIVITY_LIMIT);
}

export function addActivity(activity: readonly AuditEntry[], entry: AuditEntry): AuditEntry[] {
  return [entry, ...activity].slice(0, ACTIVITY_LIMIT);
}

/** The local time of day of an RFC 3339 instant; a text that is no readable date stays as it is. */
export function timeOfDay(at: string): string {
  // Fractions finer than milliseconds are cut: not every date reader accepts them.
  const date = new Date(at.replace(/(\.\d{3})\d+/, "$1"));
  return Number.isNaN(date.getTime()) ? at : date.toLocaleTimeString();
}

export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
