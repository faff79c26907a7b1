import { describe, expect, it } from "vitest";
import { displayedOutput, errorText, renderOutputs, SAMPLE_DOCUMENT, shouldEvaluate } from "@/pages/tools/rules/jq-playground";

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
});
