// Rules of the JSON formatter page: parsing and serialising with the web view's own JSON.

export type JsonFormat = { kind: "ok"; output: string } | { kind: "empty" } | { kind: "error"; message: string };

/** `indent` 0 minifies. */
export function formatJson(input: string, indent: number): JsonFormat {
  if (input.trim() === "") return { kind: "empty" };
  try {
    const value: unknown = JSON.parse(input);
    return { kind: "ok", output: JSON.stringify(value, null, indent > 0 ? indent : undefined) };
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : "Invalid JSON";
    return { kind: "error", message };
  }
}

export function inputStats(input: string): string {
  return input === "" ? "" : `${input.length} characters`;
}

export function outputStats(output: string): string {
  return output === "" ? "" : `${output.length} characters • ${output.split("\n").length} lines`;
}

export const INDENT_OPTIONS = [
  { value: "2", label: "2 spaces" },
  { value: "4", label: "4 spaces" },
  { value: "8", label: "8 spaces" },
];
