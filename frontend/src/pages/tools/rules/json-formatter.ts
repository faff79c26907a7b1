// Rules of the JSON formatter page. The web view's own parser validates the text and gives the
// error messages; the output is then written from the text's own tokens, re-indented, so a number
// keeps its digits exactly as written (12345678901234567890, 1e400 or 0.1000 come out unchanged,
// where a round trip through JavaScript numbers would alter them) and a string its escapes.

export type JsonFormat = { kind: "ok"; output: string } | { kind: "empty" } | { kind: "error"; message: string };

/** `indent` 0 minifies. */
export function formatJson(input: string, indent: number): JsonFormat {
  if (input.trim() === "") return { kind: "empty" };
  try {
    JSON.parse(input);
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : "Invalid JSON";
    return { kind: "error", message };
  }
  return { kind: "ok", output: reindent(input, indent) };
}

const WHITESPACE = new Set([" ", "\t", "\n", "\r"]);

/** Lays out a valid JSON text as JSON.stringify would, keeping every token's text. */
export function reindent(text: string, indent: number): string {
  const unit = " ".repeat(Math.max(0, indent));
  const out: string[] = [];
  let depth = 0;
  const newline = () => {
    if (indent > 0) out.push("\n" + unit.repeat(depth));
  };
  let i = 0;
  const nextSignificant = (from: number) => {
    let j = from;
    while (j < text.length && WHITESPACE.has(text[j])) j++;
    return text[j];
  };
  while (i < text.length) {
    const c = text[i];
    if (WHITESPACE.has(c)) {
      i++;
    } else if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      out.push(text.slice(i, j + 1));
      i = j + 1;
    } else if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      i++;
      if (nextSignificant(i) === close) {
        out.push(c + close);
        while (text[i] !== close) i++;
        i++;
      } else {
        out.push(c);
        depth++;
        newline();
      }
    } else if (c === "}" || c === "]") {
      depth--;
      newline();
      out.push(c);
      i++;
    } else if (c === ",") {
      out.push(",");
      newline();
      i++;
    } else if (c === ":") {
      out.push(indent > 0 ? ": " : ":");
      i++;
    } else {
      let j = i;
      while (j < text.length && !WHITESPACE.has(text[j]) && !",:]}".includes(text[j])) j++;
      out.push(text.slice(i, j));
      i = j;
    }
  }
  return out.join("");
}

/**
 * A received JSON text laid out with `indent` spaces (0: compact) keeping every number and string as
 * it was sent, or null when it does not parse. An ID of 12345678901234567890 stays itself, where a
 * round trip through JavaScript numbers would show 12345678901234567000.
 */
export function layoutJson(text: string, indent: number): string | null {
  try {
    JSON.parse(text);
  } catch {
    return null;
  }
  return reindent(text, indent);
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
