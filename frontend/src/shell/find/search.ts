// Find in page without touching the nodes React owns: matches are Ranges painted through the
// CSS Custom Highlight API. Replacing text nodes with marks would leave React holding detached
// nodes, so later updates of that text would be lost or throw during commit.

export const MATCH_HIGHLIGHT = "corvexa-find";
export const CURRENT_HIGHLIGHT = "corvexa-find-current";

export interface InputMatch {
  element: HTMLInputElement;
  value: string;
  starts: number[];
}

export interface FindResult {
  ranges: Range[];
  inputs: InputMatch[];
  mirrors: { mirror: HTMLElement; textarea: HTMLTextAreaElement; style: string | null }[];
  count: number;
}

export const EMPTY_RESULT: FindResult = { ranges: [], inputs: [], mirrors: [], count: 0 };

export function findPattern(query: string): RegExp {
  return new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "gi");
}

function matchStarts(text: string, pattern: RegExp): { start: number; end: number }[] {
  pattern.lastIndex = 0;
  const found: { start: number; end: number }[] = [];
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    found.push({ start: m.index, end: m.index + m[0].length });
    if (m[0].length === 0) pattern.lastIndex++;
  }
  return found;
}

const COPIED_STYLES = [
  "width",
  "height",
  "padding",
  "margin",
  "border",
  "borderRadius",
  "backgroundColor",
  "color",
  "fontSize",
  "fontFamily",
  "lineHeight",
] as const;

// A read-only text area's text cannot carry a highlight, so a plain block showing the same
// text stands in for it while the bar is open.
export function createTextAreaMirror(textarea: HTMLTextAreaElement): HTMLElement {
  const mirror = document.createElement("div");
  mirror.setAttribute("data-find-mirror", "");
  const computed = window.getComputedStyle(textarea);
  for (const property of COPIED_STYLES) mirror.style[property] = computed[property];
  mirror.style.maxHeight = computed.height;
  mirror.style.whiteSpace = "pre-wrap";
  mirror.style.overflowWrap = "anywhere";
  mirror.style.overflow = "auto";
  mirror.style.boxSizing = computed.boxSizing;
  mirror.textContent = textarea.value;
  return mirror;
}

export function clearFindResult(result: FindResult): void {
  for (const { mirror, textarea, style } of result.mirrors) {
    mirror.remove();
    if (style === null) textarea.removeAttribute("style");
    else textarea.setAttribute("style", style);
  }
}

const SKIPPED_PARENTS = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "INPUT", "TEXTAREA"]);

export function runFindSearch(root: HTMLElement | null, query: string): FindResult {
  if (!root || query.trim() === "") return { ...EMPTY_RESULT, ranges: [], inputs: [], mirrors: [] };
  const pattern = findPattern(query);
  const inputs: InputMatch[] = [];
  for (const element of root.querySelectorAll<HTMLInputElement>("input[readonly], input[disabled]")) {
    const starts = matchStarts(element.value, pattern).map((m) => m.start);
    if (starts.length > 0) inputs.push({ element, value: element.value, starts });
  }
  const mirrors: FindResult["mirrors"] = [];
  for (const textarea of root.querySelectorAll<HTMLTextAreaElement>("textarea[readonly], textarea[disabled]")) {
    if (matchStarts(textarea.value, pattern).length === 0) continue;
    const mirror = createTextAreaMirror(textarea);
    mirrors.push({ mirror, textarea, style: textarea.getAttribute("style") });
    textarea.before(mirror);
    textarea.style.display = "none";
  }
  const ranges: Range[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) =>
      node.nodeValue?.trim() && !SKIPPED_PARENTS.has(node.parentElement?.tagName ?? "") ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT,
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const { start, end } of matchStarts(node.nodeValue ?? "", pattern)) {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      ranges.push(range);
    }
  }
  const inputCount = inputs.reduce((sum, input) => sum + input.starts.length, 0);
  return { ranges, inputs, mirrors, count: ranges.length + inputCount };
}

// The read-only input holding match i, counted after every highlighted match.
export function inputForMatch(result: FindResult, i: number): HTMLInputElement | null {
  let rest = i - result.ranges.length;
  if (rest < 0) return null;
  for (const input of result.inputs) {
    if (rest < input.starts.length) return input.element;
    rest -= input.starts.length;
  }
  return null;
}

export function wrapIndex(index: number, delta: number, count: number): number {
  return count === 0 ? index : (((index + delta) % count) + count) % count;
}

interface HighlightRegistry {
  set(name: string, highlight: unknown): void;
  delete(name: string): void;
}

function registry(): { highlights: HighlightRegistry; Highlight: new (...ranges: Range[]) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Highlight = (globalThis as { Highlight?: new (...ranges: Range[]) => unknown }).Highlight;
  return css?.highlights && Highlight ? { highlights: css.highlights, Highlight } : null;
}

export function paintHighlights(result: FindResult, current: number): void {
  const api = registry();
  if (!api) return;
  api.highlights.set(MATCH_HIGHLIGHT, new api.Highlight(...result.ranges));
  const range = result.ranges[current];
  if (range) api.highlights.set(CURRENT_HIGHLIGHT, new api.Highlight(range));
  else api.highlights.delete(CURRENT_HIGHLIGHT);
}

export function clearFindHighlights(result: FindResult): void {
  registry()?.highlights.delete(MATCH_HIGHLIGHT);
  registry()?.highlights.delete(CURRENT_HIGHLIGHT);
  clearFindResult(result);
}

function scrollParent(element: Element | null): HTMLElement | null {
  for (let node = element; node; node = node.parentElement) {
    if (!(node instanceof HTMLElement)) continue;
    const overflow = window.getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) return node;
  }
  return document.scrollingElement instanceof HTMLElement ? document.scrollingElement : null;
}

export function scrollRangeIntoView(range: Range): void {
  const container = scrollParent(range.startContainer.parentElement);
  if (!container || typeof range.getBoundingClientRect !== "function") return;
  const rect = range.getBoundingClientRect();
  const box = container === document.scrollingElement ? { top: 0, height: window.innerHeight } : container.getBoundingClientRect();
  const offset = rect.top + rect.height / 2 - (box.top + box.height / 2);
  container.scrollBy?.({ top: offset, behavior: "smooth" });
}

export function goToMatch(result: FindResult, i: number): boolean {
  if (i < 0 || i >= result.count) return false;
  paintHighlights(result, i);
  const range = result.ranges[i];
  if (range) scrollRangeIntoView(range);
  else inputForMatch(result, i)?.scrollIntoView({ block: "center", behavior: "smooth" });
  return true;
}
