// Rules of the jq playground page.

export const SAMPLE_DOCUMENT = `{
  "users": [
    { "name": "alice", "age": 36, "admin": true },
    { "name": "bob", "age": 45, "admin": false },
    { "name": "carol", "age": 55, "admin": false }
  ],
  "total": 3
}`;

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
