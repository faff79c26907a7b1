import { describe, expect, it } from "vitest";
import { formatJson, inputStats, outputStats } from "@/pages/tools/rules/json-formatter";

describe("json formatter rules", () => {
  it.each([
    ['{"a":[1,2]}', 4, { kind: "ok", output: '{\n    "a": [\n        1,\n        2\n    ]\n}' }],
    ['{\n  "a": [ 1, "b c" ]\n}', 0, { kind: "ok", output: '{"a":[1,"b c"]}' }],
    ["   ", 2, { kind: "empty" }],
  ])("formats %j with indent %i", (input, indent, expected) => {
    expect(formatJson(input, indent)).toEqual(expected);
  });

  it("reports the parser's message", () => {
    const result = formatJson('{"a":1,}', 2);
    expect(result.kind).toBe("error");
    expect(result.kind === "error" && result.message.length > 0).toBe(true);
  });

  it("counts characters and lines", () => {
    expect(inputStats("")).toBe("");
    expect(inputStats("é{}")).toBe("3 characters");
    expect(outputStats("{\n}")).toBe("3 characters • 2 lines");
  });
});
