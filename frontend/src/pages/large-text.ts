// Documents too large for a text box. The engine's own text area lays out and keeps an undo record
// of everything it holds: a pasted text of 20 MB stops the page for most of a minute, and a text of
// a few megabytes split into many lines for seconds, before any of our code runs. A document page
// therefore holds such a text outside its box: the page works on the string itself and shows its
// size and its first lines, and the user can still ask for it in the box to edit it.

/**
 * A text from this many UTF-16 code units on is held outside the box. Measured in the engines we
 * run in: a bare text area takes about a second to show a pretty-printed megabyte, and a compact
 * (one-line) one in well under that.
 */
export const LARGE_TEXT_CHARS = 1024 * 1024;
/** Or from this many lines on: the text area's cost follows its lines more than its characters. */
export const LARGE_TEXT_LINES = 50_000;
/** How much of a held text is shown. */
export const HEAD_CHARS = 4 * 1024;
export const HEAD_LINES = 40;

/** Line feeds plus one; counts without making a string per line. `limit` stops the count early. */
export function lineCount(text: string, limit = Infinity): number {
  let lines = 1;
  for (let at = text.indexOf("\n"); at >= 0 && lines < limit; at = text.indexOf("\n", at + 1)) lines++;
  return lines;
}

export function isLargeText(text: string): boolean {
  return text.length >= LARGE_TEXT_CHARS || lineCount(text, LARGE_TEXT_LINES) >= LARGE_TEXT_LINES;
}

/**
 * The first whole lines of `text` within `chars` characters and `lines` lines (a single longer first
 * line is cut at `chars`), and whether that is all of it.
 */
export function headOf(text: string, chars: number, lines = Infinity): { text: string; whole: boolean } {
  // `end` is where the kept text ends: at a line feed (not kept), or at the text's end.
  let end = -1;
  let kept = 0;
  while (kept < lines) {
    const next = text.indexOf("\n", end + 1);
    const stop = next < 0 ? text.length : next;
    if (stop > chars) break;
    end = stop;
    kept++;
    if (next < 0) break;
  }
  if (kept === 0) return { text: text.slice(0, chars), whole: text.length <= chars };
  return { text: text.slice(0, end), whole: end >= text.length };
}

/** "{n} characters • {m} lines", as the pages count a text. */
export function sizeText(text: string): string {
  return `${text.length.toLocaleString("en-US")} characters • ${lineCount(text).toLocaleString("en-US")} lines`;
}

/** The text after a paste into a box whose value is `value`, with `from`..`to` selected. */
export function pastedInto(value: string, from: number, to: number, pasted: string): string {
  return value.slice(0, from) + pasted + value.slice(to);
}
