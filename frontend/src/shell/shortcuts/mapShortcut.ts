// Which shell action a key press stands for. Pure, so the per-platform table can be tested
// without a page; the listener adds the "is a dialog or the palette open" checks around it.

export type ShortcutAction =
  | { type: "project-jump"; index: number }
  | { type: "process-jump"; index: number }
  | { type: "sidebar-step"; step: 1 | -1 }
  | { type: "new-terminal" }
  | { type: "font-up" }
  | { type: "font-down" }
  | { type: "font-reset" }
  | { type: "settings" }
  | { type: "help" }
  | { type: "toggle-sidebar" };

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  mac: boolean;
  inTerminal: boolean;
  editable: boolean;
}

export function digitIndex(event: Pick<KeyLike, "key" | "code">): number | null {
  const byCode = /^Digit([1-9])$/.exec(event.code);
  if (byCode) return Number(byCode[1]) - 1;
  if (/^[1-9]$/.test(event.key)) return Number(event.key) - 1;
  return null;
}

export function mapShortcut(event: KeyLike, { mac, inTerminal, editable }: KeyContext): ShortcutAction | null {
  const { key, code, ctrlKey, metaKey, altKey, shiftKey } = event;
  const digit = digitIndex(event);

  if (altKey && !metaKey && !ctrlKey && !shiftKey) {
    // Option+digit types a character on macOS, which a text field must keep.
    if (digit === null || (mac && editable)) return null;
    return { type: "project-jump", index: digit };
  }
  const primary = mac ? metaKey && !ctrlKey : ctrlKey && !metaKey;
  if (!primary || altKey) return null;

  if (shiftKey) {
    if ((key === "ArrowUp" || key === "ArrowDown") && !editable) return { type: "sidebar-step", step: key === "ArrowUp" ? -1 : 1 };
    if (!mac && code === "KeyT") return { type: "new-terminal" };
    if (key === "+" || code === "Equal") return { type: "font-up" };
    return null;
  }
  if (digit !== null) return { type: "process-jump", index: digit };
  if (key === "," || code === "Comma") return { type: "settings" };
  if (key === "=" || key === "+" || code === "Equal") return { type: "font-up" };
  if (key === "-" || code === "Minus") return { type: "font-down" };
  if (key === "0" || code === "Digit0") return { type: "font-reset" };
  // A terminal keeps the remaining Ctrl chords (Ctrl+B, Ctrl+/ mean something to the shell in it).
  if (!mac && inTerminal) return null;
  if (key === "/" || code === "Slash") return { type: "help" };
  if (code === "KeyB" || key.toLowerCase() === "b") return { type: "toggle-sidebar" };
  if (mac && (code === "KeyT" || key.toLowerCase() === "t")) return { type: "new-terminal" };
  return null;
}

export function isInTerminal(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(".xterm") !== null;
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement) || isInTerminal(target)) return false;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName) || target.isContentEditable;
}

export function isPaletteOpen(): boolean {
  return document.querySelector("[cmdk-root]") !== null;
}

export function isModalOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}

// Prevents the key's default action and keeps every later listener from seeing it.
export function swallow(event: Event): void {
  event.preventDefault();
  event.stopPropagation();
}
