// Rules of the JSON formatter page. The web view's own parser validates the text and gives the
// error messages; the output is then written from the text's own tokens, re-indented, so a number
// keeps its digits exactly as written (12345678901234567890, 1e400 or 0.1000 come out unchanged,
// where a round trip through JavaScript numbers would alter them) and a string its escapes.

import { lineCount } from "@/pages/large-text";

export type JsonFormat = { kind: "ok"; output: string } | { kind: "empty" } | { kind: "error"; message: string };

/** A job for the formatting worker and its answers. */
export type FormatJob = { input: string; indent: number };
export type FormatMessage = { type: "progress"; done: number } | { type: "result"; result: JsonFormat };

/** Inputs from this many characters on are formatted off the page's main thread. */
export const WORKER_FROM = 256 * 1024;

/**
 * The output area holds at most this many characters, cut after a whole line: a text area with tens
 * of megabytes keeps the page busy for minutes. Copy Output still copies the whole output. (An output
 * this long is held outside the area in the first place, see OutputBox; it goes in on request.)
 */
export const SHOWN_LIMIT = 2 * 1024 * 1024;

export function progressText(done: number, total: number): string {
  return `Formatting… ${total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0}%`;
}

/** The part of `output` the output area shows, and the note beside it when that is not all of it. */
export function shownOutput(output: string, limit = SHOWN_LIMIT): { text: string; note: string } {
  if (output.length <= limit) return { text: output, note: "" };
  const cut = output.lastIndexOf("\n", limit);
  const text = output.slice(0, cut > 0 ? cut : limit);
  return { text, note: shownNote(text, output) };
}

/** The note beside `shown`, the start of `output` that the page shows. */
export function shownNote(shown: string, output: string): string {
  return `Showing the first ${lineCount(shown).toLocaleString("en-US")} of ${lineCount(output).toLocaleString("en-US")} lines; Copy Output copies all of it.`;
}

/** `indent` 0 minifies. `progress` hears how many characters of the input are laid out so far. */
export function formatJson(input: string, indent: number, progress?: (done: number) => void): JsonFormat {
  if (input.trim() === "") return { kind: "empty" };
  try {
    JSON.parse(input);
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : "Invalid JSON";
    return { kind: "error", message };
  }
  return { kind: "ok", output: reindent(input, indent, progress) };
}

const SPACE = 32;
const TAB = 9;
const LF = 10;
const CR = 13;
const QUOTE = 34;
const BACKSLASH = 92;
const COMMA = 44;
const COLON = 58;
const OPEN_BRACE = 123;
const CLOSE_BRACE = 125;
const OPEN_BRACKET = 91;
const CLOSE_BRACKET = 93;
const PROGRESS_STEP = 1 << 20;

const isSpace = (c: number) => c === SPACE || c === LF || c === CR || c === TAB;
// A number or literal ends at white space or the next structural character.
const endsValue = (c: number) => isSpace(c) || c === COMMA || c === COLON || c === CLOSE_BRACKET || c === CLOSE_BRACE;

/**
 * Lays out a valid JSON text as JSON.stringify would, keeping every token's text. One pass writing
 * UTF-16 code units into a growing buffer, decoded once at the end: large documents make no garbage
 * per token. `progress` is called about every million characters of the input.
 */
export function reindent(text: string, indent: number, progress?: (done: number) => void): string {
  const step = Math.max(0, indent);
  const n = text.length;
  let out = new Uint16Array(n + (n >> 1) + 64);
  let at = 0;
  const room = (more: number) => {
    if (at + more <= out.length) return;
    const bigger = new Uint16Array(Math.max(out.length * 2, at + more));
    bigger.set(out.subarray(0, at));
    out = bigger;
  };
  const copy = (from: number, to: number) => {
    room(to - from);
    for (let k = from; k < to; k++) out[at++] = text.charCodeAt(k);
  };
  const newline = (depth: number) => {
    if (step === 0) return;
    const width = step * depth;
    room(width + 1);
    out[at++] = LF;
    out.fill(SPACE, at, at + width);
    at += width;
  };
  let depth = 0;
  let i = 0;
  let nextReport = PROGRESS_STEP;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (isSpace(c)) {
      i++;
      continue;
    }
    if (c === QUOTE) {
      // The closing quote is the first one preceded by an even number of backslashes.
      let j = i + 1;
      for (;;) {
        j = text.indexOf('"', j);
        let k = j - 1;
        while (text.charCodeAt(k) === BACKSLASH) k--;
        if ((j - 1 - k) % 2 === 0) break;
        j++;
      }
      copy(i, j + 1);
      i = j + 1;
    } else if (c === OPEN_BRACE || c === OPEN_BRACKET) {
      const close = c === OPEN_BRACE ? CLOSE_BRACE : CLOSE_BRACKET;
      let j = i + 1;
      while (j < n && isSpace(text.charCodeAt(j))) j++;
      room(2);
      out[at++] = c;
      if (text.charCodeAt(j) === close) {
        out[at++] = close;
        i = j + 1;
      } else {
        depth++;
        newline(depth);
        i = j;
      }
    } else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) {
      depth--;
      newline(depth);
      room(1);
      out[at++] = c;
      i++;
    } else if (c === COMMA) {
      room(1);
      out[at++] = COMMA;
      newline(depth);
      i++;
    } else if (c === COLON) {
      room(2);
      out[at++] = COLON;
      if (step > 0) out[at++] = SPACE;
      i++;
    } else {
      let j = i + 1;
      while (j < n && !endsValue(text.charCodeAt(j))) j++;
      copy(i, j);
      i = j;
    }
    if (progress && i >= nextReport) {
      progress(i);
      nextReport = i + PROGRESS_STEP;
    }
  }
  return decodeUnits(out.subarray(0, at), /\p{Cs}/u.test(text));
}

// The decoder replaces a lone surrogate, which a JSON string may hold: such text is assembled
// from its code units instead.
function decodeUnits(units: Uint16Array, loneSurrogates: boolean): string {
  if (!loneSurrogates) return new TextDecoder("utf-16le", { ignoreBOM: true }).decode(units);
  const parts: string[] = [];
  for (let from = 0; from < units.length; from += 8192) parts.push(String.fromCharCode(...units.subarray(from, from + 8192)));
  return parts.join("");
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
  return output === "" ? "" : `${output.length} characters • ${lineCount(output)} lines`;
}

export const INDENT_OPTIONS = [
  { value: "2", label: "2 spaces" },
  { value: "4", label: "4 spaces" },
  { value: "8", label: "8 spaces" },
];
