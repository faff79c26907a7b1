// @vitest-environment node
import { describe, expect, it } from "vitest";
import { COMMON_PATTERNS, INITIAL_TEXT, copyAllText, highlightPieces, runRegex, statusText } from "@/pages/tools/rules/regex-tester";

describe("regex matching", () => {
  it.each([
    ["a*", "g", "bbb", [0, 1, 2, 3]],
    ["b", "", "abcb", [1]],
    ["B", "gi", "abcb", [1, 3]],
    ["", "g", "abc", []],
  ])("/%s/%s against %j matches at %j", (pattern, flags, text, indexes) => {
    const result = runRegex(pattern, flags, text);
    expect(result.valid).toBe(true);
    expect(result.matches.map((m) => m.index)).toEqual(indexes);
  });

  it.each([
    ["(", "g", /Unterminated group/],
    ["a", "gx", /flags/],
  ])("/%s/%s is invalid with the engine's message", (pattern, flags, message) => {
    const result = runRegex(pattern, flags, "a");
    expect(result.valid).toBe(false);
    expect(statusText(result)).toMatch(message);
    expect(statusText(result).startsWith("Invalid regex: ")).toBe(true);
  });

  it("counts matches in the badge", () => {
    expect(statusText(runRegex("x", "g", "x"))).toBe("1 match found");
    expect(statusText(runRegex("x", "g", "xx"))).toBe("2 matches found");
    expect(statusText(runRegex("", "g", "xx"))).toBe("0 matches found");
  });

  it("colours matches from the last backwards and keeps markup as text", () => {
    const text = "<b>1</b> 2 3 4 5";
    const pieces = highlightPieces(text, runRegex("\\d", "g", text).matches);
    expect(pieces.filter((p) => p.colour !== null).map((p) => p.colour)).toEqual([0, 3, 2, 1, 0]);
    expect(pieces.map((p) => p.text).join("")).toBe(text);
  });

  it("writes empty groups in Copy All", () => {
    expect(copyAllText(runRegex("(a)?b", "g", "b").matches)).toBe('Match 1: "b" at position 0 (groups: )');
    expect(copyAllText(runRegex("b", "g", "ab").matches)).toBe('Match 1: "b" at position 1');
  });

  it("finds the addresses of the initial text and matches every sample", () => {
    const first = COMMON_PATTERNS[0];
    expect(runRegex(first.pattern, first.flags, INITIAL_TEXT).matches).toHaveLength(3);
    for (const p of COMMON_PATTERNS) expect(runRegex(p.pattern, p.flags, p.sample).matches.length).toBeGreaterThan(0);
  });
});
