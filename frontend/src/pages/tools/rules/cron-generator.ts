// Parsing, description and next run times of a cron expression (cron-parser, cronstrue), and the
// builder's five fields.
import { CronExpressionParser } from "cron-parser";
import cronstrue from "cronstrue";

export interface CronParse {
  valid: boolean;
  description: string;
  nextRuns: string[];
  error: string;
}

export interface CronOptions {
  /** The moment the runs are counted from; the page passes the current time. */
  from?: Date;
  /** The zone the runs are computed in; the system's zone when absent. */
  tz?: string;
}

export const RUN_COUNT = 5;

/** The next run instants; the zone's changes of offset are the library's to handle. */
export function nextRunDates(expression: string, count: number, { from, tz }: CronOptions = {}): Date[] {
  const parsed = CronExpressionParser.parse(expression, { currentDate: from ?? new Date(), ...(tz ? { tz } : {}) });
  return Array.from({ length: count }, () => parsed.next().toDate());
}

export function parseCron(expression: string, options: CronOptions = {}): CronParse {
  if (expression.trim() === "") return { valid: false, description: "", nextRuns: [], error: "" };
  try {
    const runs = nextRunDates(expression, RUN_COUNT, options);
    const description = cronstrue.toString(expression);
    return { valid: true, description, nextRuns: runs.map((run) => run.toString()), error: "" };
  } catch (error) {
    const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    return { valid: false, description: "", nextRuns: [], error: message || "Invalid cron expression" };
  }
}

export interface BuilderFields {
  minute: string;
  hour: string;
  dayOfMonth: string;
  month: string;
  dayOfWeek: string;
}

export const DEFAULT_EXPRESSION = "0 9 * * 1-5";

/** The five builder fields of an expression, when it splits on single blanks into exactly five. */
export function splitFields(expression: string): BuilderFields | null {
  const parts = expression.split(" ");
  if (parts.length !== 5) return null;
  const [minute, hour, dayOfMonth, month, dayOfWeek] = parts;
  return { minute, hour, dayOfMonth, month, dayOfWeek };
}

export function joinFields(f: BuilderFields): string {
  return [f.minute, f.hour, f.dayOfMonth, f.month, f.dayOfWeek].join(" ");
}

export const CUSTOM = "Custom";
export type Choice = readonly [label: string, value: string];

export const MINUTE_CHOICES: readonly Choice[] = [
  ["Every minute", "*"],
  ["Every 5 minutes", "*/5"],
  ["Every 15 minutes", "*/15"],
  ["Every 30 minutes", "*/30"],
  ["At minute 0", "0"],
];
export const HOUR_CHOICES: readonly Choice[] = [
  ["Every hour", "*"],
  ["Every 6 hours", "*/6"],
  ["Every 12 hours", "*/12"],
  ["9 AM", "9"],
  ["12 PM (noon)", "12"],
  ["6 PM", "18"],
];
export const DAY_OF_WEEK_CHOICES: readonly Choice[] = [
  ["Every day", "*"],
  ["Weekdays (Mon-Fri)", "1-5"],
  ["Weekends (Sat-Sun)", "6,0"],
  ["Monday", "1"],
  ["Tuesday", "2"],
  ["Wednesday", "3"],
  ["Thursday", "4"],
  ["Friday", "5"],
  ["Saturday", "6"],
  ["Sunday", "0"],
];

export const COMMON_EXPRESSIONS: readonly Choice[] = [
  ["Every minute", "* * * * *"],
  ["Every 5 minutes", "*/5 * * * *"],
  ["Every hour", "0 * * * *"],
  ["Every day at midnight", "0 0 * * *"],
  ["Every day at 9 AM", "0 9 * * *"],
  ["Every weekday at 9 AM", "0 9 * * 1-5"],
  ["Every Sunday at 2 AM", "0 2 * * 0"],
  ["First day of every month at midnight", "0 0 1 * *"],
  ["Every 15 minutes during business hours", "*/15 9-17 * * 1-5"],
  ["Twice a day (9 AM and 6 PM)", "0 9,18 * * *"],
];
