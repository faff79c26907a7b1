// @vitest-environment node
import { describe, expect, it } from "vitest";
import { displayedOutput, errorText, evaluateJsonPath, MODES, renderOutputs, SAMPLE_DOCUMENT, shouldEvaluate } from "@/pages/tools/rules/jq-playground";

describe("jq playground rules", () => {
  it.each([
    ["{}", ".", true],
    ["  ", ".", false],
    ["{}", " \n", false],
  ])("evaluates %j with %j: %s", (input, query, expected) => {
    expect(shouldEvaluate(input, query)).toBe(expected);
  });

  it("renders outputs", () => {
    expect(renderOutputs(['"a"', "{\n  \"b\": 1\n}"])).toBe('"a"\n{\n  "b": 1\n}');
    expect(displayedOutput("")).toBe("—");
    expect(errorText(new Error("jq error: x"))).toBe("jq error: x");
    expect(errorText("plain")).toBe("plain");
  });

  it("has a sample with three users", () => {
    const sample = JSON.parse(SAMPLE_DOCUMENT) as { users: { age: number; admin: boolean }[]; total: number };
    expect(sample.users.map((u) => [u.age, u.admin])).toEqual([[36, true], [45, false], [55, false]]);
    expect(sample.total).toBe(3);
  });

  const names = (...list: string[]) => list.map((n) => JSON.stringify(n)).join("\n");
  const user = (name: string) => JSON.parse(SAMPLE_DOCUMENT).users.find((u: { name: string }) => u.name === name);
  const pretty = (...values: unknown[]) => values.map((v) => JSON.stringify(v, null, 2)).join("\n");

  it.each([
    ["$..name", names("alice", "bob", "carol")],
    ["$.users[?(@.age > 40)]", pretty(user("bob"), user("carol"))],
    ["$.users[0:2]", pretty(user("alice"), user("bob"))],
    ["$..[?(@.admin == true)]", pretty(user("alice"))],
    ["$.total", "3"],
    ["$.missing", ""],
  ])("evaluates the JSONPath %s on the sample", (expression, output) => {
    expect(evaluateJsonPath(SAMPLE_DOCUMENT, expression)).toEqual({ kind: "ok", output });
  });

  it("offers the JSONPath examples in their order", () => {
    expect(MODES.jsonpath.examples).toEqual(["$..name", "$.users[?(@.age > 40)]", "$.users[0:2]", "$..[?(@.admin == true)]"]);
    expect([MODES.jq.query, MODES.jsonpath.query]).toEqual([".users[].name", "$..name"]);
  });

  it("names the JSON parser's error", () => {
    const result = evaluateJsonPath('{"a": ', "$..a");
    expect(result.kind).toBe("error");
    expect(result.kind === "error" ? result.message : "").toMatch(/^SyntaxError: /);
  });

  it("runs no script from a filter expression", () => {
    const probe = globalThis as { jsonPathProbe?: number };
    const result = evaluateJsonPath('{"a": [1]}', "$.a[?(globalThis.jsonPathProbe = 1)]");
    expect(probe.jsonPathProbe).toBeUndefined();
    expect(result.kind).toBe("error");
  });
});
