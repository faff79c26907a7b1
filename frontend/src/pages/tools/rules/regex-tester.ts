// Live matching of the regex page with the engine of the web view: the match list, the
// highlighted view (as text pieces, never as markup) and the texts of the badge and of Copy All.
export interface RegexMatch {
  text: string;
  index: number;
  groups: string[];
}

export interface MatchResult {
  valid: boolean;
  error: string;
  matches: RegexMatch[];
}

export function runRegex(pattern: string, flags: string, text: string): MatchResult {
  if (pattern === "") return { valid: true, error: "", matches: [] };
  let expression: RegExp;
  try {
    expression = new RegExp(pattern, flags);
  } catch (error) {
    return { valid: false, error: (error instanceof Error && error.message) || "Invalid regular expression", matches: [] };
  }
  const toMatch = (m: RegExpExecArray): RegexMatch => ({ text: m[0], index: m.index, groups: m.slice(1).map((g) => g ?? "") });
  if (!flags.includes("g")) {
    const m = expression.exec(text);
    return { valid: true, error: "", matches: m ? [toMatch(m)] : [] };
  }
  const matches: RegexMatch[] = [];
  expression.lastIndex = 0;
  for (let m = expression.exec(text); m; m = expression.exec(text)) {
    matches.push(toMatch(m));
    // An empty match leaves lastIndex where it was; stepping on one unit is what ends the loop.
    if (m[0].length === 0) expression.lastIndex++;
  }
  return { valid: true, error: "", matches };
}

export type HighlightPiece = { text: string; colour: null } | { text: string; colour: number };

/** The test text cut into plain pieces and marked matches; colours count back from the last match. */
export function highlightPieces(text: string, matches: readonly RegexMatch[]): HighlightPiece[] {
  const pieces: HighlightPiece[] = [];
  let at = 0;
  matches.forEach((match, i) => {
    if (match.index > at) pieces.push({ text: text.slice(at, match.index), colour: null });
    pieces.push({ text: match.text, colour: (matches.length - 1 - i) % 4 });
    at = Math.max(at, match.index + match.text.length);
  });
  if (at < text.length) pieces.push({ text: text.slice(at), colour: null });
  return pieces;
}

export function statusText(result: MatchResult): string {
  if (!result.valid) return "Invalid regex" + (result.error ? `: ${result.error}` : "");
  const n = result.matches.length;
  return `${n} match${n === 1 ? "" : "es"} found`;
}

export function copyAllText(matches: readonly RegexMatch[]): string {
  return matches
    .map((m, i) => `Match ${i + 1}: "${m.text}" at position ${m.index}` + (m.groups.length ? ` (groups: ${m.groups.join(", ")})` : ""))
    .join("\n");
}

export interface CommonPattern {
  name: string;
  pattern: string;
  flags: string;
  sample: string;
}

export const COMMON_PATTERNS: readonly CommonPattern[] = [
  { name: "Email Address", pattern: "\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Z|a-z]{2,}\\b", flags: "gi", sample: "john@example.com, jane.doe@company.org" },
  { name: "Phone Number (US)", pattern: "\\(?([0-9]{3})\\)?[-. ]?([0-9]{3})[-. ]?([0-9]{4})", flags: "g", sample: "(555) 123-4567, 555-123-4567, 555.123.4567" },
  {
    name: "URL",
    pattern: "https?://(www.)?[-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b([-a-zA-Z0-9()@:%_\\+.~#?&//=]*)",
    flags: "gi",
    sample: "https://www.example.com, http://test.org/path?query=1",
  },
  {
    name: "IPv4 Address",
    pattern: "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?).){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b",
    flags: "g",
    sample: "192.168.1.1, 10.0.0.1, 255.255.255.0",
  },
  { name: "Date (MM/DD/YYYY)", pattern: "\\b(0?[1-9]|1[0-2])\\/(0?[1-9]|[12][0-9]|3[01])\\/(19|20)\\d{2}\\b", flags: "g", sample: "12/25/2023, 1/1/2024, 06/15/2023" },
  { name: "HTML Tags", pattern: "<\\/?[a-zA-Z][a-zA-Z0-9]*(?:\\s[^>]*)?\\/??>", flags: "gi", sample: '<div class="test">content</div>, <img src="image.jpg" />' },
  { name: "Hex Colors", pattern: "#(?:[0-9a-fA-F]{3}){1,2}\\b", flags: "gi", sample: "#ff0000, #00FF00, #Blue is not valid, #abc, #123456" },
  { name: "Credit Card Numbers", pattern: "\\b(?:\\d{4}[-\\s]?){3}\\d{4}\\b", flags: "g", sample: "4532 1234 5678 9012, 4532-1234-5678-9012, 4532123456789012" },
];

export const INITIAL_TEXT = [
  "Here are some sample emails:",
  "john.doe@example.com",
  "jane@company.org",
  "user+tag@domain.co.uk",
  "invalid-email@",
  "not-an-email",
].join("\n");
