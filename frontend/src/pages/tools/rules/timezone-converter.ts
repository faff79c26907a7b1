// One wall-clock time of a source zone seen in other zones, with the platform's zone database.
export interface ZoneInfo {
  name: string;
  zone: string;
  offsetLabel: string;
}

export const ZONES: readonly ZoneInfo[] = [
  { name: "UTC", zone: "UTC", offsetLabel: "+00:00" },
  { name: "New York (EST/EDT)", zone: "America/New_York", offsetLabel: "-05:00/-04:00" },
  { name: "Los Angeles (PST/PDT)", zone: "America/Los_Angeles", offsetLabel: "-08:00/-07:00" },
  { name: "Chicago (CST/CDT)", zone: "America/Chicago", offsetLabel: "-06:00/-05:00" },
  { name: "London (GMT/BST)", zone: "Europe/London", offsetLabel: "+00:00/+01:00" },
  { name: "Paris (CET/CEST)", zone: "Europe/Paris", offsetLabel: "+01:00/+02:00" },
  { name: "Berlin (CET/CEST)", zone: "Europe/Berlin", offsetLabel: "+01:00/+02:00" },
  { name: "Moscow (MSK)", zone: "Europe/Moscow", offsetLabel: "+03:00" },
  { name: "Dubai (GST)", zone: "Asia/Dubai", offsetLabel: "+04:00" },
  { name: "Mumbai (IST)", zone: "Asia/Kolkata", offsetLabel: "+05:30" },
  { name: "Singapore (SGT)", zone: "Asia/Singapore", offsetLabel: "+08:00" },
  { name: "Tokyo (JST)", zone: "Asia/Tokyo", offsetLabel: "+09:00" },
  { name: "Sydney (AEST/AEDT)", zone: "Australia/Sydney", offsetLabel: "+10:00/+11:00" },
  { name: "Auckland (NZST/NZDT)", zone: "Pacific/Auckland", offsetLabel: "+12:00/+13:00" },
];

export const INITIAL_TARGETS = ["America/New_York", "Europe/London", "Asia/Tokyo"];

const pad = (n: number) => String(n).padStart(2, "0");

/** The wall clock of `zone` at instant `ms`, as numbers. */
function wallClock(ms: number, zone: string) {
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: zone,
    hourCycle: "h23",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  }).formatToParts(new Date(ms));
  const get = (type: string) => Number(parts.find((p) => p.type === type)?.value);
  return { year: get("year"), month: get("month"), day: get("day"), hour: get("hour"), minute: get("minute"), second: get("second") };
}

/** "YYYY-MM-DDTHH:MM:SS" of the wall clock of `zone` at `ms`. */
export function wallClockText(ms: number, zone: string): string {
  const c = wallClock(ms, zone);
  return `${c.year}-${pad(c.month)}-${pad(c.day)}T${pad(c.hour)}:${pad(c.minute)}:${pad(c.second)}`;
}

/** That wall clock read back as a time of the system's own zone. */
function wallClockAsLocal(ms: number, zone: string): number {
  const c = wallClock(ms, zone);
  return new Date(c.year, c.month - 1, c.day, c.hour, c.minute, c.second).getTime();
}

/** The entered date-time, in the value form of a local date-time field, read in the system's zone. */
function readLocal(text: string): number {
  const m = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text);
  if (!m) return Number.NaN;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0).getTime();
}

/**
 * The instant at which the source zone's clock shows the entered text: one correction step from
 * reading it as local time, so near a change of the source zone's offset it can be off by that change.
 */
export function sourceInstant(text: string, sourceZone: string): number {
  const a = readLocal(text);
  if (Number.isNaN(a)) throw new RangeError(`Invalid date-time: ${text}`);
  const t = wallClockAsLocal(a, sourceZone);
  return a + (a - t);
}

/** The zone's offset from UTC now (not at the converted instant), as "+05:30". */
export function offsetText(zone: string, now: number): string {
  const hours = (wallClockAsLocal(now, zone) - wallClockAsLocal(now, "UTC")) / 3_600_000;
  const whole = Math.floor(Math.abs(hours));
  return `${hours >= 0 ? "+" : "-"}${pad(whole)}:${pad(Math.round((Math.abs(hours) - whole) * 60))}`;
}

export interface Converted {
  zone: string;
  time: string;
  offset: string;
}

export function convertZones(text: string, sourceZone: string, targets: readonly string[], now: number): Converted[] {
  if (text === "") return [];
  const instant = sourceInstant(text, sourceZone);
  return targets.map((zone) => ({ zone, time: wallClockText(instant, zone), offset: offsetText(zone, now) }));
}

/** The entered date-time text of the source zone's clock now. */
export function nowInZone(zone: string, now: number): string {
  return wallClockText(now, zone).slice(0, 16);
}

export function addTarget(targets: readonly string[], zone: string): string[] {
  return targets.includes(zone) ? [...targets] : [...targets, zone];
}

export function clockTime(zone: string, now: number): string {
  return wallClockText(now, zone).slice(11);
}

export function clockDate(zone: string, now: number): string {
  return new Intl.DateTimeFormat("en-US", { timeZone: zone, weekday: "short", month: "short", day: "numeric" }).format(new Date(now));
}

export function systemZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone;
}
