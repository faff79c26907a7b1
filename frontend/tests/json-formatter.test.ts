// @vitest-environment node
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

  it("keeps every number and string as written", () => {
    const input = '{"big": 12345678901234567890, "huge": 1e400, "tenth": 0.1000, "neg": -0E+2, "s": "\\u0041\\/"}';
    expect(formatJson(input, 2)).toEqual({
      kind: "ok",
      output: '{\n  "big": 12345678901234567890,\n  "huge": 1e400,\n  "tenth": 0.1000,\n  "neg": -0E+2,\n  "s": "\\u0041\\/"\n}',
    });
    expect(formatJson(input, 0)).toEqual({
      kind: "ok",
      output: '{"big":12345678901234567890,"huge":1e400,"tenth":0.1000,"neg":-0E+2,"s":"\\u0041\\/"}',
    });
  });

  // Where nothing is lost in JavaScript numbers, the layout is the web view's own.
  it.each([
    ['{"a": {}, "b": [], "c": [{}, [[]], {"d": null}], "e": "x\\"y,:]}", "f": [true, false]}'],
    ['  [ 1 , -2.5 ,"\\\\" , { "k" : [ 3 ] } ]  '],
    ["\"just a string\""],
    ["42"],
  ])("lays out %s like JSON.stringify", (input) => {
    for (const indent of [0, 2, 4, 8]) {
      expect(formatJson(input, indent)).toEqual({ kind: "ok", output: JSON.stringify(JSON.parse(input), null, indent || undefined) });
    }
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
