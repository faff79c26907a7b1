// @vitest-environment node
import { describe, expect, it } from "vitest";
import { FORMAT_ERROR, parseLocalInput, parseTimestamp, relativeText, resultsOf, toLocalInput } from "@/pages/tools/rules/timestamp-converter";

describe("timestamp text", () => {
  it.each([
    ["1700000000", 1700000000000],
    ["1700000000123", 1700000000123],
    ["  1700000000abc", 1700000000000],
    ["-123456789", -123456789000],
    ["17000000001", null],
    ["0001234567", null],
    ["abc", null],
  ])("%j reads as %s", (text, ms) => {
    expect(parseTimestamp(text)).toEqual(ms === null ? { ok: false, error: FORMAT_ERROR } : { ok: true, ms });
  });

  it("round-trips a local date-time field value", () => {
    const parsed = parseLocalInput("2026-12-14T17:05");
    expect(parsed.ok && toLocalInput(parsed.ms)).toBe("2026-12-14T17:05");
    expect(parseLocalInput("2026-13-01T00:00").ok).toBe(false);
  });

  it("fills the results of an instant", () => {
    expect(resultsOf(1_765_731_223_000, 1_765_731_223_000)).toMatchObject({
      unixSeconds: "1765731223",
      unixMilliseconds: "1765731223000",
      iso8601: "2025-12-14T16:53:43.000Z",
      utc: "Sun, 14 Dec 2025 16:53:43 GMT",
      relative: "just now",
    });
  });

  const now = 1_800_000_000_000;
  it.each([
    [now - 90 * 60_000, "1 hours ago"],
    [now - 3 * 86_400_000, "3 days ago"],
    [now + 30_000, "in 1 minutes"],
    [now - 30_000, "just now"],
    [now + 2 * 86_400_000, "in 2 days"],
  ])("relative text of %d", (ms, text) => {
    expect(relativeText(ms, now)).toBe(text);
  });
});
