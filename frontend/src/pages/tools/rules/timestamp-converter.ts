// Unix timestamps (10 digits: seconds, 13: milliseconds) and local date-times, and the texts of
// one instant that the timestamp page shows.
export type Instant = { ok: true; ms: number } | { ok: false; error: string };

export const FORMAT_ERROR = "Invalid timestamp format. Expected 10 digits (seconds) or 13 digits (milliseconds).";
export const DATE_ERROR = "Invalid date/time format";

/** The leading integer of the text, as parseInt reads it; what follows the digits is ignored. */
export function parseTimestamp(text: string): Instant {
  const value = Number.parseInt(text, 10);
  if (Number.isNaN(value)) return { ok: false, error: FORMAT_ERROR };
  const digits = String(value).length;
  if (digits === 10) return { ok: true, ms: value * 1000 };
  if (digits === 13) return { ok: true, ms: value };
  return { ok: false, error: FORMAT_ERROR };
}

const pad = (n: number) => String(n).padStart(2, "0");

/** The value form of a local date-time field, to the minute. */
export function toLocalInput(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function parseLocalInput(text: string): Instant {
  const m = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return { ok: false, error: DATE_ERROR };
  const [, y, mo, d, h, mi, s] = m.map(Number);
  const date = new Date(y, mo - 1, d, h, mi, Number.isNaN(s) ? 0 : s);
  if (Number.isNaN(date.getTime()) || date.getMonth() !== mo - 1) return { ok: false, error: DATE_ERROR };
  return { ok: true, ms: date.getTime() };
}

export function relativeText(ms: number, now: number): string {
  const d = now - ms;
  // Days and hours are whole units toward zero: floored, any future instant would read "in 1 days".
  // Minutes are floored, so an instant less than a minute ahead reads "in 1 minutes" while the
  // last 60 seconds read "just now".
  const days = Math.trunc(d / 86_400_000);
  const hours = Math.trunc(d / 3_600_000);
  const minutes = Math.floor(d / 60_000);
  const phrase = (n: number, unit: string) => (n > 0 ? `${n} ${unit} ago` : `in ${Math.abs(n)} ${unit}`);
  if (Math.abs(days) >= 1) return phrase(days, "days");
  if (Math.abs(hours) >= 1) return phrase(hours, "hours");
  if (Math.abs(minutes) >= 1) return phrase(minutes, "minutes");
  return "just now";
}

export interface TimestampResults {
  unixSeconds: string;
  unixMilliseconds: string;
  iso8601: string;
  utc: string;
  local: string;
  relative: string;
}

export const RESULT_LABELS: readonly [keyof TimestampResults, string][] = [
  ["unixSeconds", "Unix Timestamp (seconds)"],
  ["unixMilliseconds", "Unix Timestamp (milliseconds)"],
  ["iso8601", "ISO 8601"],
  ["utc", "UTC String"],
  ["local", "Local Time"],
  ["relative", "Relative Time"],
];

export const EMPTY_RESULTS: TimestampResults = { unixSeconds: "", unixMilliseconds: "", iso8601: "", utc: "", local: "", relative: "" };

export function resultsOf(ms: number, now: number): TimestampResults {
  const date = new Date(ms);
  return {
    unixSeconds: String(Math.floor(ms / 1000)),
    unixMilliseconds: String(ms),
    iso8601: date.toISOString(),
    utc: date.toUTCString(),
    local: date.toLocaleString(),
    relative: relativeText(ms, now),
  };
}
