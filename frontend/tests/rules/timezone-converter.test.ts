// @vitest-environment node
import { beforeAll, describe, expect, it } from "vitest";
import { addTarget, clockDate, convertZones, offsetText, sourceInstant } from "@/pages/tools/rules/timezone-converter";

// The entered text is first read in the system's zone; a zone away from both source and targets
// (and with a half-hour offset) shows that the correction step removes it again.
beforeAll(() => {
  process.env.TZ = "Asia/Kolkata";
});
const december = Date.UTC(2026, 11, 14, 12);
const july = Date.UTC(2026, 6, 1, 12);

describe("timezone conversion", () => {
  it("shows a Berlin evening in New York, London and Tokyo", () => {
    const results = convertZones("2026-12-14T17:00", "Europe/Berlin", ["America/New_York", "Europe/London", "Asia/Tokyo"], december);
    expect(results).toEqual([
      { zone: "America/New_York", time: "2026-12-14T11:00:00", offset: "-05:00" },
      { zone: "Europe/London", time: "2026-12-14T16:00:00", offset: "+00:00" },
      { zone: "Asia/Tokyo", time: "2026-12-15T01:00:00", offset: "+09:00" },
    ]);
  });

  it("converts a summer date with the summer offset but shows today's offset text", () => {
    const [result] = convertZones("2026-07-01T17:00", "Europe/Berlin", ["America/New_York"], december);
    expect(result).toEqual({ zone: "America/New_York", time: "2026-07-01T11:00:00", offset: "-05:00" });
  });

  it.each([
    ["Asia/Kolkata", december, "+05:30"],
    ["America/New_York", july, "-04:00"],
    ["Pacific/Auckland", december, "+13:00"],
    ["UTC", december, "+00:00"],
  ])("offset text of %s", (zone, now, text) => {
    expect(offsetText(zone, now)).toBe(text);
  });

  it("fails on an unknown zone and gives nothing for an empty text", () => {
    expect(() => convertZones("2026-12-14T17:00", "Mars/Olympus", ["UTC"], december)).toThrow();
    expect(convertZones("", "UTC", ["UTC"], december)).toEqual([]);
    expect(sourceInstant("2026-12-14T17:00", "UTC")).toBe(Date.UTC(2026, 11, 14, 17));
    expect(sourceInstant("2026-12-14T17:00", "Asia/Tokyo")).toBe(Date.UTC(2026, 11, 14, 8));
  });

  it("adds a zone once and writes the clock's date in English", () => {
    expect(addTarget(["UTC"], "UTC")).toEqual(["UTC"]);
    expect(addTarget(["UTC"], "Asia/Tokyo")).toEqual(["UTC", "Asia/Tokyo"]);
    expect(clockDate("UTC", Date.UTC(2026, 11, 14))).toBe("Mon, Dec 14");
  });
});
