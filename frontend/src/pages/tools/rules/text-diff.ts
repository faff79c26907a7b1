// Line-against-line comparison with word marks inside changed lines, and the JSON mode that
// compares documents with their object keys sorted. The line and word differences are jsdiff's.
import { diffLines, diffWordsWithSpace } from "diff";

export type RowKind = "same" | "added" | "removed" | "changed";

export interface DiffRow {
  kind: RowKind;
  left: string | null;
  right: string | null;
  leftNo: number | null;
  rightNo: number | null;
}

export interface WordSpan {
  text: string;
  kind: "same" | "removed" | "added";
}

export interface DiffStats {
  added: number;
  removed: number;
  same: number;
}

function sortKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value !== null && typeof value === "object") {
    const source = value as Record<string, unknown>;
    const sorted: Record<string, unknown> = {};
    for (const key of Object.keys(source).sort((a, b) => a.localeCompare(b))) sorted[key] = sortKeys(source[key]);
    return sorted;
  }
  return value;
}

export function stableStringify(value: unknown, indent = 2): string {
  return JSON.stringify(sortKeys(value), null, indent);
}

/** A final line break ends the last line rather than starting an empty one; "\r" stays in the line. */
export function splitLines(text: string): string[] {
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

export function buildDiffRows(left: string, right: string): DiffRow[] {
  const parts = diffLines(left, right);
  const rows: DiffRow[] = [];
  let leftNo = 1;
  let rightNo = 1;
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    const next = parts[i + 1];
    if (part.removed && next?.added) {
      const removed = splitLines(part.value);
      const added = splitLines(next.value);
      for (let k = 0; k < Math.max(removed.length, added.length); k++) {
        const l = removed[k] ?? null;
        const r = added[k] ?? null;
        rows.push({
          kind: l !== null && r !== null ? "changed" : l !== null ? "removed" : "added",
          left: l,
          right: r,
          leftNo: l !== null ? leftNo++ : null,
          rightNo: r !== null ? rightNo++ : null,
        });
      }
      i++;
      continue;
    }
    for (const line of splitLines(part.value)) {
      if (part.removed) rows.push({ kind: "removed", left: line, right: null, leftNo: leftNo++, rightNo: null });
      else if (part.added) rows.push({ kind: "added", left: null, right: line, leftNo: null, rightNo: rightNo++ });
      else rows.push({ kind: "same", left: line, right: line, leftNo: leftNo++, rightNo: rightNo++ });
    }
  }
  return rows;
}

export function wordDiffSpans(left: string, right: string): { left: WordSpan[]; right: WordSpan[] } {
  const spans = { left: [] as WordSpan[], right: [] as WordSpan[] };
  for (const part of diffWordsWithSpace(left, right)) {
    if (part.removed) spans.left.push({ text: part.value, kind: "removed" });
    else if (part.added) spans.right.push({ text: part.value, kind: "added" });
    else {
      spans.left.push({ text: part.value, kind: "same" });
      spans.right.push({ text: part.value, kind: "same" });
    }
  }
  return spans;
}

export function diffStats(rows: readonly DiffRow[]): DiffStats {
  const count = (...kinds: RowKind[]) => rows.filter((row) => kinds.includes(row.kind)).length;
  return { added: count("added", "changed"), removed: count("removed", "changed"), same: count("same") };
}

export interface Comparison {
  rows: DiffRow[];
  stats: DiffStats;
  identical: boolean;
  error: string;
}

function normaliseJson(text: string): string {
  return text.trim() === "" ? "" : stableStringify(JSON.parse(text));
}

export function compareTexts(left: string, right: string, jsonMode: boolean): Comparison {
  const empty: Comparison = { rows: [], stats: { added: 0, removed: 0, same: 0 }, identical: false, error: "" };
  let a = left;
  let b = right;
  if (jsonMode) {
    try {
      a = normaliseJson(left);
      b = normaliseJson(right);
    } catch (error) {
      return { ...empty, error: `JSON parse failed: ${error instanceof Error ? error.message : String(error)}` };
    }
  }
  if (a === "" && b === "") return empty;
  const rows = buildDiffRows(a, b);
  const identical = rows.length > 0 && rows.every((row) => row.kind === "same") && (left !== "" || right !== "");
  return { rows, stats: diffStats(rows), identical, error: "" };
}
