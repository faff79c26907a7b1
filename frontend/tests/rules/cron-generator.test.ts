// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DEFAULT_EXPRESSION, joinFields, nextRunDates, parseCron, splitFields } from "@/pages/tools/rules/cron-generator";

const iso = (expression: string, from: string, tz: string, count = 3) =>
  nextRunDates(expression, count, { from: new Date(from), tz }).map((d) => d.toISOString());

describe("next runs across a change of daylight saving time", () => {
  // Europe/Berlin leaves CET for CEST on 2026-03-29 at 02:00 and returns on 2026-10-25 at 03:00;
  // America/New_York springs forward on 2026-03-08 at 02:00.
  it.each([
    ["0 9 * * *", "2026-03-27T12:00:00Z", "Europe/Berlin", ["2026-03-28T08:00:00.000Z", "2026-03-29T07:00:00.000Z", "2026-03-30T07:00:00.000Z"]],
    ["0 9 * * *", "2026-10-23T12:00:00Z", "Europe/Berlin", ["2026-10-24T07:00:00.000Z", "2026-10-25T08:00:00.000Z", "2026-10-26T08:00:00.000Z"]],
    ["0 * * * *", "2026-03-29T00:30:00Z", "Europe/Berlin", ["2026-03-29T01:00:00.000Z", "2026-03-29T02:00:00.000Z", "2026-03-29T03:00:00.000Z"]],
    // 02:30 does not exist on the day of the change: that run moves to the first valid minute after it.
    ["30 2 * * *", "2026-03-27T12:00:00Z", "Europe/Berlin", ["2026-03-28T01:30:00.000Z", "2026-03-29T01:30:00.000Z", "2026-03-30T00:30:00.000Z"]],
    // 02:30 happens twice on the day of the return: it runs once.
    ["30 2 * * *", "2026-10-24T12:00:00Z", "Europe/Berlin", ["2026-10-25T00:30:00.000Z", "2026-10-26T01:30:00.000Z", "2026-10-27T01:30:00.000Z"]],
    ["0 12 * * *", "2026-03-07T00:00:00Z", "America/New_York", ["2026-03-07T17:00:00.000Z", "2026-03-08T16:00:00.000Z", "2026-03-09T16:00:00.000Z"]],
  ])("%s from %s in %s", (expression, from, tz, runs) => {
    expect(iso(expression, from, tz)).toEqual(runs);
  });

  it("accepts six fields with seconds", () => {
    expect(iso("30 0 9 * * *", "2026-01-01T00:00:00Z", "UTC", 1)).toEqual(["2026-01-01T09:00:30.000Z"]);
  });
});

describe("parse", () => {
  it("describes the default expression and lists five weekday runs", () => {
    const result = parseCron(DEFAULT_EXPRESSION, { from: new Date("2026-12-18T12:00:00Z"), tz: "UTC" });
    expect(result.valid).toBe(true);
    expect(result.description).toBe("At 09:00 AM, Monday through Friday");
    expect(result.nextRuns).toHaveLength(5);
    expect(result.nextRuns[0]).toMatch(/^Mon Dec 21 2026/);
  });

  it.each([
    ["60 * * * *", /60/],
    ["* * *", /.+/],
  ])("%s is invalid with the library's message", (expression, message) => {
    const result = parseCron(expression);
    expect(result.valid).toBe(false);
    expect(result.error).toMatch(message);
    expect(result.nextRuns).toEqual([]);
  });

  it("an empty expression is invalid without a message", () => {
    expect(parseCron("  ")).toEqual({ valid: false, description: "", nextRuns: [], error: "" });
  });

  it("splits only five single-blank parts into builder fields", () => {
    expect(splitFields("*/10 * * * *")).toEqual({ minute: "*/10", hour: "*", dayOfMonth: "*", month: "*", dayOfWeek: "*" });
    expect(splitFields("0  9 * * *")).toBeNull();
    expect(splitFields("0 0 9 * * *")).toBeNull();
    expect(joinFields({ ...splitFields(DEFAULT_EXPRESSION)!, dayOfWeek: "6,0" })).toBe("0 9 * * 6,0");
  });
});
