// @vitest-environment node
import { describe, expect, it } from "vitest";
import { SAMPLE_YAML, checkYaml, previewOf, shownData, textStats, validateYaml } from "@/pages/tools/rules/yaml-validator";
import { JSON_SAMPLE, jsonToYaml, YAML_SAMPLE, yamlToJson } from "@/pages/tools/rules/yaml-converter";

describe("yaml validator rules", () => {
  it("loads the 23-line sample", () => {
    expect(SAMPLE_YAML.split("\n")).toHaveLength(23);
    const result = validateYaml(SAMPLE_YAML);
    expect(result).toMatchObject({ valid: true });
    expect(result.valid && result.data).toMatchObject({
      app: { name: "My Application", version: "1.0.0", features: ["authentication", "logging", "monitoring"] },
      database: { port: 5432, credentials: { username: "admin" } },
      environments: { development: { debug: true }, production: { log_level: "warn" } },
    });
  });

  it.each([
    ["a tab before a mapping line", "a:\n\tb: 1", /tab/i],
    ["an unclosed flow sequence", "a: [1, 2", /line 1|unexpected end/i],
    ["a duplicated key", "a: 1\na: 2", /duplicated mapping key/],
    ["a bad indentation", "a:\n  b: 1\n c: 2", /bad indentation/],
  ])("refuses %s with the library's message", (_name, text, message) => {
    const result = validateYaml(text);
    expect(result.valid).toBe(false);
    expect(result.valid ? "" : result.error).toMatch(message);
  });

  it("names the line and column of the fault", () => {
    const result = validateYaml("ok: 1\nbad: [\n");
    expect(result.valid ? "" : result.error).toMatch(/\(\d+:\d+\)/);
  });

  it.each([
    ["", null],
    ["   \n", null],
    ["false", null],
    ["0", null],
    ["~", null],
    ["a: 1", '{\n  "a": 1\n}'],
    ["[]", "[]"],
  ])("shows %j as %j", (text, shown) => {
    expect(shownData(validateYaml(text))).toBe(shown);
  });

  it("counts characters and lines", () => {
    expect(textStats("")).toBe("");
    expect(textStats("a: 1\nb: 2")).toBe("9 characters • 2 lines");
  });
});

describe("yaml validator checks and previews", () => {
  it.each([
    ["a mapping", "a: 1", { valid: true, json: '{\n  "a": 1\n}' }],
    ["a falsy document", "false", { valid: true, json: null }],
    ["blank text", "  \n", { valid: true, json: null }],
  ])("checks %s in one go", (_name, text, expected) => {
    expect(checkYaml(text)).toEqual(expected);
  });

  it("answers the parser's error for a broken document", () => {
    const check = checkYaml("a: b: c\n");
    expect(check.valid).toBe(false);
    expect(!check.valid && check.error).toMatch(/^bad indentation of a mapping entry \(1:5\)/);
  });

  it("shows a large result up to the limit, cut after a whole line, and says how much is shown", () => {
    const json = Array.from({ length: 10 }, (_, i) => `line ${i}`).join("\n");
    expect(previewOf(json, 1000)).toEqual({ text: json, note: "" });
    const cut = previewOf(json, 20);
    expect(cut.text).toBe("line 0\nline 1\nline 2");
    expect(cut.note).toBe("Showing the first 3 of 10 lines; Copy JSON copies all of it.");
  });
});

describe("yaml converter rules", () => {
  it("has samples that hold the same data", () => {
    expect(YAML_SAMPLE.split("\n")).toHaveLength(13);
    const converted = yamlToJson(YAML_SAMPLE, 2);
    expect(converted).toEqual({ kind: "ok", output: JSON_SAMPLE });
  });

  it.each([
    [0, 1],
    [2, 17],
    [8, 17],
  ])("YAML to JSON with indent %i gives %i line(s)", (indent, lines) => {
    const converted = yamlToJson(YAML_SAMPLE, indent);
    expect(converted.kind).toBe("ok");
    expect(converted.kind === "ok" && converted.output.split("\n")).toHaveLength(lines);
  });

  it.each([
    ["block style", { indent: 2, flowLevel: -1, sortKeys: false }, "user:\n  name: Jordan Example\n  age: 30\n"],
    [
      "flow level 0",
      { indent: 2, flowLevel: 0, sortKeys: false },
      "{user: {name: Jordan Example, age: 30, email: jordan@example.com, preferences: {theme: dark, notifications: true, language: en}, hobbies: [reading, programming, hiking]}}\n",
    ],
    ["flow level 1", { indent: 2, flowLevel: 1, sortKeys: false }, "user: {name: Jordan Example, age: 30,"],
    ["sorted keys", { indent: 2, flowLevel: -1, sortKeys: true }, "user:\n  age: 30\n  email: jordan@example.com\n  hobbies:\n"],
    ["indent 4", { indent: 4, flowLevel: -1, sortKeys: false }, "user:\n    name: Jordan Example\n"],
  ])("JSON to YAML in %s", (_name, options, start) => {
    const converted = jsonToYaml(JSON_SAMPLE, options);
    expect(converted.kind).toBe("ok");
    expect(converted.kind === "ok" ? converted.output : "").toContain(start);
  });

  it("sorts preferences after name", () => {
    const converted = jsonToYaml(JSON_SAMPLE, { indent: 2, flowLevel: -1, sortKeys: true });
    const output = converted.kind === "ok" ? converted.output : "";
    expect(output.indexOf("  preferences:")).toBeGreaterThan(output.indexOf("  name:"));
  });

  // Integers beyond 2^53 keep their value; the ones JavaScript holds exactly and every other scalar are unchanged.
  it.each([
    ["a 20-digit integer", "id: 12345678901234567890", '{"id":12345678901234567890}'],
    ["a negative one", "n: -98765432109876543210", '{"n":-98765432109876543210}'],
    ["one in hex", "h: 0xFFFFFFFFFFFFFFFFFF", '{"h":4722366482869645213695}'],
    ["2^53 + 1", "x: 9007199254740993", '{"x":9007199254740993}'],
    ["the largest exact one", "x: 9007199254740991", '{"x":9007199254740991}'],
    ["one in a list and as a key", "- 12345678901234567890\n- 12345678901234567891: b", '[12345678901234567890,{"12345678901234567891":"b"}]'],
    ["a quoted one", 'q: "12345678901234567890"', '{"q":"12345678901234567890"}'],
    ["a float", "f: 1.5", '{"f":1.5}'],
  ])("YAML to JSON keeps %s", (_name, yaml, json) => {
    expect(yamlToJson(yaml, 0)).toEqual({ kind: "ok", output: json });
  });

  it.each([
    ["a 20-digit integer", '{"id": 12345678901234567890}', "id: 12345678901234567890\n"],
    ["a negative one in a list", "[-98765432109876543210, 1]", "- -98765432109876543210\n- 1\n"],
    ["a string of digits", '{"s": "12345678901234567890"}', "s: '12345678901234567890'\n"],
    ["digits inside a string", '{"s": "a 12345678901234567890 b"}', "s: a 12345678901234567890 b\n"],
  ])("JSON to YAML keeps %s", (_name, json, yaml) => {
    expect(jsonToYaml(json, { indent: 2, flowLevel: -1, sortKeys: false })).toEqual({ kind: "ok", output: yaml });
  });

  it("keeps a 20-digit integer through YAML to JSON and back", () => {
    const json = yamlToJson("id: 12345678901234567890\n", 2);
    expect(json.kind === "ok" && jsonToYaml(json.output, { indent: 2, flowLevel: -1, sortKeys: false })).toEqual({ kind: "ok", output: "id: 12345678901234567890\n" });
  });

  it("round-trips through both directions", () => {
    const yaml = jsonToYaml(JSON_SAMPLE, { indent: 2, flowLevel: -1, sortKeys: false });
    expect(yaml.kind === "ok" && yamlToJson(yaml.output, 2)).toEqual({ kind: "ok", output: JSON_SAMPLE });
  });

  it.each([
    ["the YAML sample given as JSON", () => jsonToYaml(YAML_SAMPLE, { indent: 2, flowLevel: -1, sortKeys: false }), /JSON/],
    ["a YAML fault", () => yamlToJson("a: [1", 2), /unexpected end|line/],
  ])("reports %s with the parser's message", (_name, convert, message) => {
    const converted = convert();
    expect(converted.kind).toBe("error");
    expect(converted.kind === "error" ? converted.message : "").toMatch(message);
  });

  it.each([
    ["white space to JSON", () => yamlToJson("  \n\t", 2)],
    ["white space to YAML", () => jsonToYaml(" ", { indent: 2, flowLevel: -1, sortKeys: false })],
  ])("%s is nothing to convert", (_name, convert) => {
    expect(convert()).toEqual({ kind: "empty" });
  });

  it("writes a comment-only document as null", () => {
    expect(yamlToJson("# nothing here", 2)).toEqual({ kind: "ok", output: "null" });
  });
});
