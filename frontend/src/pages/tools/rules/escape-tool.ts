// The five escaping schemes of the escape page. Unescaping can fail (JSON, unicode code points);
// it answers the failure text, which the page shows beside the buttons.
export type EscapeMode = "html" | "json" | "backslash" | "shell" | "unicode";
export type Converted = { ok: true; value: string } | { ok: false; error: string };

export interface ModeInfo {
  key: EscapeMode;
  label: string;
  hint: string;
}

export const MODES: readonly ModeInfo[] = [
  { key: "html", label: "HTML entities", hint: "& < > \" ' ↔ &amp; &lt; …" },
  { key: "json", label: "JSON string", hint: "newlines, quotes, unicode escapes for JSON values" },
  { key: "backslash", label: "Backslash", hint: "\\n \\t \\r \\\\" },
  { key: "shell", label: "Shell quote", hint: "POSIX single-quote safe for any argument" },
  { key: "unicode", label: "Unicode \\u", hint: "non-ASCII ↔ \\uXXXX escapes" },
];

const HTML_ENTITIES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const SHELL_QUOTE_ESCAPE = "'\\''";

function escapeUnicode(text: string): string {
  let out = "";
  // Iterating UTF-16 code units writes an astral character as its two surrogates, each escaped.
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    out += unit < 128 ? text[i] : "\\u" + unit.toString(16).padStart(4, "0");
  }
  return out;
}

function unescapeBackslash(text: string): string {
  const map: Record<string, string> = { "\\": "\\", n: "\n", r: "\r", t: "\t" };
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const next = text[i + 1];
    if (text[i] === "\\" && next !== undefined && next in map) {
      out += map[next];
      i++;
    } else out += text[i];
  }
  return out;
}

export function escapeText(mode: EscapeMode, text: string): Converted {
  switch (mode) {
    case "html":
      return { ok: true, value: text.replace(/[&<>"']/g, (c) => HTML_ENTITIES[c]) };
    case "json":
      return { ok: true, value: JSON.stringify(text).slice(1, -1) };
    case "backslash":
      return { ok: true, value: text.replace(/\\/g, "\\\\").replace(/\n/g, "\\n").replace(/\r/g, "\\r").replace(/\t/g, "\\t") };
    case "shell":
      return { ok: true, value: "'" + text.split("'").join(SHELL_QUOTE_ESCAPE) + "'" };
    case "unicode":
      return { ok: true, value: escapeUnicode(text) };
  }
}

export function unescapeText(mode: EscapeMode, text: string): Converted {
  try {
    switch (mode) {
      case "html":
        // The parser decodes every entity; the result is text only, so no markup is ever shown.
        return { ok: true, value: new DOMParser().parseFromString(text, "text/html").documentElement.textContent ?? "" };
      case "json":
        return { ok: true, value: JSON.parse('"' + text.replace(/(?<!\\)"/g, '\\"') + '"') as string };
      case "backslash":
        return { ok: true, value: unescapeBackslash(text) };
      case "shell": {
        let body = text.trim();
        if (body.length >= 2 && body.startsWith("'") && body.endsWith("'")) body = body.slice(1, -1);
        return { ok: true, value: body.split(SHELL_QUOTE_ESCAPE).join("'") };
      }
      case "unicode":
        return {
          ok: true,
          value: text.replace(/\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})/g, (_, braced: string | undefined, four: string | undefined) =>
            String.fromCodePoint(Number.parseInt(braced ?? four ?? "", 16)),
          ),
        };
    }
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}
