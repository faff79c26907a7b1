// @vitest-environment node
import { describe, expect, it } from "vitest";
import { badgeColour, contactRows, distinctTypes, formatTtl, lookupArgs, noRecordsText, whoisDate } from "@/pages/tools/rules/dns-lookup";

describe("DNS and WHOIS page rules", () => {
  it.each<[number, string]>([
    [0, "0s"],
    [59, "59s"],
    [60, "1m"],
    [90, "1m"],
    [3599, "59m"],
    [3600, "1h"],
    [7200, "2h"],
    [86400, "1d"],
    [172800, "2d"],
  ])("TTL %i reads %s", (ttl, text) => {
    expect(formatTtl(ttl)).toBe(text);
  });

  it("sends the domain untouched and the nameserver trimmed or null", () => {
    expect(lookupArgs("  example.test ", "MX", " 127.0.0.1 ")).toEqual({ domain: "  example.test ", recordType: "MX", nameserver: "127.0.0.1" });
    expect(lookupArgs("a.test", "A", "   ")).toEqual({ domain: "a.test", recordType: "A", nameserver: null });
  });

  it("words empty answers, colours and dates", () => {
    expect(noRecordsText("ALL", "a.test")).toBe("No records found for a.test.");
    expect(noRecordsText("MX", "a.test")).toBe("No MX records found for a.test.");
    expect(["A", "CAA", "ALL", "HINFO"].map(badgeColour)).toEqual(["#28a745", "#0d6efd", "#6c757d", "#6c757d"]);
    expect(distinctTypes([{ type: "A", name: "", value: "", ttl: 1 }, { type: "A", name: "", value: "", ttl: 1 }, { type: "MX", name: "", value: "", ttl: 1 }])).toBe(2);
    expect(whoisDate(null)).toBe("Not available");
    expect(whoisDate("someday")).toBe("someday");
    expect(whoisDate("2030-05-06T00:00:00Z")).toBe(new Date("2030-05-06T00:00:00Z").toLocaleDateString());
  });

  it("lists present contacts in order with their labels", () => {
    expect(contactRows({ technical: "T", registrant: "R" })).toEqual([
      ["Registrant:", "R"],
      ["Technical:", "T"],
    ]);
    expect(contactRows({})).toEqual([]);
  });
});
