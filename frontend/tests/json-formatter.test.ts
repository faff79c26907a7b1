// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  type FormatMessage,
  formatJson,
  inputStats,
  outputStats,
  progressText,
  reindent,
  shownOutput,
} from "@/pages/tools/rules/json-formatter";

// A compact document of about `size` characters with nesting, escapes, empty containers and
// numbers JavaScript keeps as written.
function documentOf(size: number): string {
  const records: string[] = [];
  let length = 2;
  for (let i = 0; length < size; i++) {
    const record = JSON.stringify({ id: i, name: `item ${i} "q" \\ \t é 😀`, price: i / 8, tags: ["a", [], {}], owner: { roles: [i % 2 === 0], note: null } });
    records.push(record);
    length += record.length + 1;
  }
  return `[${records.join(",")}]`;
}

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

  it("lays out a large document like JSON.stringify at every indent, reporting its progress", () => {
    const input = documentOf(2_200_000);
    for (const indent of [0, 2, 8]) {
      const seen: number[] = [];
      expect(reindent(input, indent, (done) => seen.push(done))).toBe(JSON.stringify(JSON.parse(input), null, indent || undefined));
      expect(seen.length).toBeGreaterThanOrEqual(2);
      expect(seen.every((done, at) => done > (seen[at - 1] ?? 0) && done <= input.length)).toBe(true);
    }
  });

  // JSON.stringify writes a lone surrogate as an escape; the layout keeps the code unit itself.
  const rawSurrogates = (text: string) => text.replace(/\\u(d[89a-f][0-9a-f]{2})/g, (_m, hex: string) => String.fromCharCode(parseInt(hex, 16)));
  it.each([
    ["a lone high surrogate", '["\uD800x", 1]'],
    ["a lone low surrogate at the start of a string", '"\uDC00"'],
    ["a byte order mark inside a string", '"\uFEFF"'],
    ["a pair beside a lone one", '{"k": "\uD83D\uDE00\uD83D"}'],
  ])("keeps %s as it stands", (_what, input) => {
    for (const indent of [0, 2]) expect(reindent(input, indent)).toBe(rawSurrogates(JSON.stringify(JSON.parse(input), null, indent || undefined)));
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

describe("json formatter output area", () => {
  it.each([
    ["a short output whole", "a\nb", 10, { text: "a\nb", note: "" }],
    ["an output of exactly the limit whole", "ab\ncd", 5, { text: "ab\ncd", note: "" }],
    ["a long output up to its last whole line", "aa\nbb\ncc\ndd", 7, { text: "aa\nbb", note: "Showing the first 2 of 4 lines; Copy Output copies all of it." }],
    ["a first line longer than the limit cut at the limit", "abcdef\ng", 3, { text: "abc", note: "Showing the first 1 of 2 lines; Copy Output copies all of it." }],
  ])("shows %s", (_what, output, limit, expected) => {
    expect(shownOutput(output, limit)).toEqual(expected);
  });

  it("tells how far a job is", () => {
    expect([progressText(0, 10), progressText(5, 10), progressText(10, 10), progressText(0, 0)]).toEqual([
      "Formatting… 0%",
      "Formatting… 50%",
      "Formatting… 100%",
      "Formatting… 0%",
    ]);
  });
});

describe("json formatter worker", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  // The worker's answers for one job, read through a stand-in for its global scope.
  async function answersFor(input: string, indent: number): Promise<FormatMessage[]> {
    const posted: FormatMessage[] = [];
    const scope: { onmessage: ((event: { data: unknown }) => void) | null; postMessage: (m: FormatMessage) => void } = {
      onmessage: null,
      postMessage: (message) => posted.push(message),
    };
    vi.stubGlobal("self", scope);
    await import("@/pages/tools/rules/json-formatter.worker");
    scope.onmessage?.({ data: { input, indent } });
    return posted;
  }

  it("answers what the page would have computed itself, after its progress", async () => {
    const input = documentOf(2_200_000);
    const posted = await answersFor(input, 4);
    expect(posted.at(-1)).toEqual({ type: "result", result: formatJson(input, 4) });
    expect(posted.slice(0, -1).length).toBeGreaterThanOrEqual(2);
    expect(posted.slice(0, -1).every((m) => m.type === "progress")).toBe(true);
  });

  it.each([
    ["a parse error", '{"a":1,}'],
    ["white space only", "   "],
  ])("answers %s as the page would", async (_what, input) => {
    expect(await answersFor(input, 2)).toEqual([{ type: "result", result: formatJson(input, 2) }]);
  });
});
