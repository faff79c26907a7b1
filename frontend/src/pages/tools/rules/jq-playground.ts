// Rules of the jq playground page: jq goes to the core, JSONPath is evaluated here.
import { JSONPath } from "jsonpath-plus";
import { headOf, lineCount } from "@/pages/large-text";

export const SAMPLE_DOCUMENT = `{
  "users": [
    { "name": "alice", "age": 36, "admin": true },
    { "name": "bob", "age": 45, "admin": false },
    { "name": "carol", "age": 55, "admin": false }
  ],
  "total": 3
}`;

export type QueryMode = "jq" | "jsonpath";

export const DEFAULT_QUERY = ".users[].name";
export const QUERY_PLACEHOLDER = ".users[] | select(.age > 40)";

export const EVALUATION_DELAY_MS = 250;

export const JQ_EXAMPLES = [
  ".",
  ".users[].name",
  ".users | map(select(.age > 40))",
  ".users | group_by(.admin) | map(length)",
  "{names: [.users[].name], count: .total}",
  ".users | sort_by(-.age) | first",
];

export const JSONPATH_EXAMPLES = ["$..name", "$.users[?(@.age > 40)]", "$.users[0:2]", "$..[?(@.admin == true)]"];

export const MODES: Record<QueryMode, { label: string; query: string; placeholder: string; examples: readonly string[] }> = {
  jq: { label: "jq", query: DEFAULT_QUERY, placeholder: QUERY_PLACEHOLDER, examples: JQ_EXAMPLES },
  jsonpath: { label: "JSONPath", query: "$..name", placeholder: "$..name", examples: JSONPATH_EXAMPLES },
};

export type JsonPathResult = { kind: "ok"; output: string } | { kind: "error"; message: string };

/**
 * Every match rendered with two-space indentation, one after another. Filter expressions run in the
 * library's own evaluator, never as script: the document and the expression are pasted text.
 */
export function evaluateJsonPath(input: string, expression: string): JsonPathResult {
  try {
    const document: unknown = JSON.parse(input);
    const matches = JSONPath({ path: expression, json: document as object, wrap: true, eval: "safe" }) as unknown[];
    return { kind: "ok", output: (matches ?? []).map((match) => JSON.stringify(match, null, 2)).join("\n") };
  } catch (error) {
    return { kind: "error", message: error instanceof Error ? `${error.name}: ${error.message}` : String(error) };
  }
}

/** Nothing is evaluated while either side is blank. */
export function shouldEvaluate(input: string, query: string): boolean {
  return input.trim() !== "" && query.trim() !== "";
}

/** Each text is already pretty-printed; an empty answer shows a dash. */
export function renderOutputs(texts: readonly string[]): string {
  return texts.join("\n");
}

export function displayedOutput(output: string): string {
  return output === "" ? "—" : output;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * The output area shows at most this many characters, cut after a whole line: laying out the
 * pretty form of a large document in the page takes longer than the evaluation itself.
 */
export const SHOWN_OUTPUT_CHARS = 256 * 1024;

/** The part of the result the output area shows, and the note beside it when that is not all of it. */
export function shownResult(text: string, limit = SHOWN_OUTPUT_CHARS): { text: string; note: string } {
  if (text.length <= limit) return { text, note: "" };
  const head = headOf(text, limit).text;
  return {
    text: head,
    note: `Showing the first ${lineCount(head).toLocaleString("en-US")} of ${lineCount(text).toLocaleString("en-US")} lines.`,
  };
}
