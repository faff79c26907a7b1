// @vitest-environment node
import { describe, expect, it } from "vitest";
import { buildDiffRows, compareTexts, splitLines, stableStringify, wordDiffSpans } from "@/pages/tools/rules/text-diff";

const kinds = (left: string, right: string) => buildDiffRows(left, right).map((r) => `${r.kind}:${r.leftNo ?? "-"}/${r.rightNo ?? "-"}`);

describe("diff rows", () => {
  it.each([
    ["", "x", ["added:-/1"]],
    ["a\nb\n", "a\nc\n", ["same:1/1", "changed:2/2"]],
    ["a\nb\nc\nd\n", "a\nX\n", ["same:1/1", "changed:2/2", "removed:3/-", "removed:4/-"]],
    ["a\n", "a", ["changed:1/1"]],
    ["a\r\nb\r\n", "a\nb\n", ["changed:1/1", "changed:2/2"]],
  ])("%j against %j", (left, right, expected) => {
    expect(kinds(left, right)).toEqual(expected);
  });

  it("splits lines without an empty last one and keeps carriage returns", () => {
    expect(splitLines("a\r\nb\n")).toEqual(["a\r", "b"]);
    expect(splitLines("a")).toEqual(["a"]);
  });

  it("marks only the words that differ", () => {
    const spans = wordDiffSpans("the quick fox", "the slow fox");
    expect(spans.left.filter((s) => s.kind === "removed").map((s) => s.text)).toEqual(["quick"]);
    expect(spans.right.filter((s) => s.kind === "added").map((s) => s.text)).toEqual(["slow"]);
    expect(wordDiffSpans("a", "a").left).toEqual([{ text: "a", kind: "same" }]);
  });
});

describe("comparison", () => {
  it.each([
    ["", "", false, 0, "+0 -0"],
    ["", "x", false, 1, "+1 -0"],
    ["a\n", "a", false, 1, "+1 -1"],
    ['{"b":1,"a":[2,{"d":0,"c":1}]}', '{ "a": [2, {"c":1,"d":0}],\n "b": 1 }', true, 10, "+0 -0"],
  ])("%j against %j (json %s)", (left, right, json, rows, summary) => {
    const result = compareTexts(left, right, json);
    expect(result.rows).toHaveLength(rows);
    expect(`+${result.stats.added} -${result.stats.removed}`).toBe(summary);
    expect(result.identical).toBe(json);
  });

  it("reports a JSON syntax error with no rows", () => {
    const result = compareTexts("{", "{}", true);
    expect(result.error).toMatch(/^JSON parse failed: /);
    expect(result.rows).toEqual([]);
  });

  it("sorts keys at every depth", () => {
    expect(stableStringify({ b: { z: 1, y: 2 }, a: [{ d: 1, c: 2 }] }, 0)).toBe('{"a":[{"c":2,"d":1}],"b":{"y":2,"z":1}}');
  });
});

// The same rows serve the skill drift dialog's inline diff (source left, target right).
describe("side-by-side rows", () => {
  it.each<[string, string, string, unknown[]]>([
    ["same", "a\nb\n", "a\nb\n", [{ kind: "same", left: "a", right: "a", leftNo: 1, rightNo: 1 }, { kind: "same", left: "b", right: "b", leftNo: 2, rightNo: 2 }]],
    [
      "a removal followed by an addition pairs up",
      "a\nold1\nold2\nz\n",
      "a\nnew1\nz\n",
      [
        { kind: "same", left: "a", right: "a", leftNo: 1, rightNo: 1 },
        { kind: "changed", left: "old1", right: "new1", leftNo: 2, rightNo: 2 },
        { kind: "removed", left: "old2", right: null, leftNo: 3, rightNo: null },
        { kind: "same", left: "z", right: "z", leftNo: 4, rightNo: 3 },
      ],
    ],
    ["added only", "", "x\n", [{ kind: "added", left: null, right: "x", leftNo: null, rightNo: 1 }]],
  ])("%s", (_name, left, right, rows) => {
    expect(buildDiffRows(left, right)).toEqual(rows);
  });
});
