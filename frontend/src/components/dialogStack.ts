// The open dialogs of the window, front last. Every layer that takes the keyboard while shown (a
// Modal, the palette, the page switcher) joins it while open. One listener, on the window in the
// capture phase, hands each key press to the layer in front only: two dialogs that each listened
// on the document would both see every key (stopping propagation does not stop a second listener on
// the same node), so one Escape closed both and each Tab ran both focus traps.
//
// The stack also owns the body's overflow: hidden while any layer is open, and once the last one
// closes, whatever it was before the first opened, in whatever order they close.
//
// Closing the layer in front gives focus back to where it was when that layer opened; when a layer
// stays below, focus goes back into that layer (to the remembered element when it lies inside it,
// else to the layer itself). A layer closed while another lies over it leaves focus alone, and the
// layer over it returns focus, when it closes, to where the closed one would have.
//
// Whatever the layer in front does not hold is out of reach while it is shown: the page and every
// layer below it are inert (no focus, by Tab, Shift+Tab or a click, and no pointer) and hidden from
// screen readers, so no key the front layer lets through, and no engine's own focus move, reaches
// a covered dialog's buttons.
//
// Nor does a key reach a listener outside the layer in front: once it has gone its way through that
// layer (its elements' handlers, which the framework delegates to the body or the app's root, both
// at or below the body), it goes no further up. So while any layer is shown the document's and the
// window's listeners in the bubble phase (the find bar, the palette's chord, a page's own shortcuts)
// hear no key; the shell's listeners in the capture phase see every key first and stand back
// themselves while a dialog or the palette is shown. A layer's keys that are none of its elements'
// are its `onKey`.

import { useLayoutEffect, useRef, useState } from "react";

export interface DialogLayer {
  /** The element that holds the layer's content; focus is given back to it (or into it). */
  root: () => HTMLElement | null;
  /** A key press while this layer is in front. */
  onKey?: (event: KeyboardEvent) => void;
  /** Another layer opened over this one. */
  onCovered?: () => void;
  /** Give focus back to the remembered element when this layer closes with nothing below it. */
  restoreFocus?: boolean;
}

interface Entry {
  layer: DialogLayer;
  previous: HTMLElement | null;
}

const stack: Entry[] = [];
const watchers = new Set<() => void>();
let savedOverflow = "";

// The z-index of the first layer; each layer over it is drawn one higher, so the one in front is
// also the one drawn in front, whichever part of the page rendered it.
export const DIALOG_BASE_Z = 50;

// The elements this stack made inert, each with what it added (an attribute that was there before
// stays when the element is uncovered).
const covered = new Map<HTMLElement, { inert: boolean; hidden: boolean }>();

// Covers every element beside the path from the front layer's root up to the body; uncovers what is
// no longer beside it. Run before focus moves into a layer that was covered.
function coverBelowFront() {
  const want = new Set<HTMLElement>();
  const root = stack[stack.length - 1]?.layer.root() ?? null;
  if (root?.isConnected) {
    for (let node: HTMLElement = root; node.parentElement && node !== document.body; node = node.parentElement) {
      for (const sibling of node.parentElement.children) {
        if (sibling !== node && sibling instanceof HTMLElement) want.add(sibling);
      }
    }
  }
  for (const [element, added] of covered) {
    if (want.has(element)) continue;
    covered.delete(element);
    if (added.inert) element.removeAttribute("inert");
    if (added.hidden) element.removeAttribute("aria-hidden");
  }
  for (const element of want) {
    if (covered.has(element)) continue;
    const added = { inert: !element.hasAttribute("inert"), hidden: !element.hasAttribute("aria-hidden") };
    if (added.inert) element.setAttribute("inert", "");
    if (added.hidden) element.setAttribute("aria-hidden", "true");
    covered.set(element, added);
  }
}

// The key events that came while a layer was shown. A key that closes its layer still goes its way
// after the layer is gone, and goes no further up all the same (the palette's Ctrl+K, heard by the
// page's listener, would open it again).
const heldKeys = new WeakSet<Event>();
const KEY_EVENTS = ["keydown", "keyup"] as const;

function onKey(event: KeyboardEvent) {
  heldKeys.add(event);
  if (event.type === "keydown") stack[stack.length - 1]?.layer.onKey?.(event);
}

// On the body, in the bubble phase: past the layer's handlers, short of everything above it. The
// key's default action (what a field types) still happens.
function holdKey(event: Event) {
  if (heldKeys.has(event)) event.stopPropagation();
}
let holding = false;

function notify() {
  for (const watch of [...watchers]) watch();
}

function within(layer: DialogLayer, element: Element | null): boolean {
  const root = layer.root();
  return !!root && !!element && root.contains(element);
}

/** Opens a layer in front of the others; answers the function that closes it. The layer is drawn
 * at `DIALOG_BASE_Z + dialogDepth() - 1` read right after, one above every layer opened before it. */
export function openDialogLayer(layer: DialogLayer): () => void {
  const entry: Entry = { layer, previous: document.activeElement instanceof HTMLElement ? document.activeElement : null };
  const below = stack[stack.length - 1];
  if (stack.length === 0) {
    savedOverflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    for (const type of KEY_EVENTS) window.addEventListener(type, onKey, true);
    if (!holding) {
      holding = true;
      for (const type of KEY_EVENTS) document.body.addEventListener(type, holdKey);
    }
  }
  stack.push(entry);
  coverBelowFront();
  below?.layer.onCovered?.();
  notify();
  let open = true;
  return () => {
    if (!open) return;
    open = false;
    closeEntry(entry);
  };
}

function closeEntry(entry: Entry) {
  const index = stack.indexOf(entry);
  if (index === -1) return;
  const wasFront = index === stack.length - 1;
  stack.splice(index, 1);
  if (stack.length === 0) {
    for (const type of KEY_EVENTS) window.removeEventListener(type, onKey, true);
    document.body.style.overflow = savedOverflow;
  }
  coverBelowFront();
  if (wasFront) {
    const below = stack[stack.length - 1];
    if (below) {
      const target = entry.previous?.isConnected && within(below.layer, entry.previous) ? entry.previous : below.layer.root();
      target?.focus();
    } else if (entry.layer.restoreFocus && entry.previous?.isConnected) {
      entry.previous.focus();
    }
  } else {
    // The layer over the closed one remembered an element of it, or what lay under it.
    const over = stack[index];
    if (over && (!over.previous || !over.previous.isConnected || within(entry.layer, over.previous))) over.previous = entry.previous;
  }
  notify();
}

/** The number of open layers. */
export function dialogDepth(): number {
  return stack.length;
}

/** Calls `watch` whenever a layer opens or closes; answers the function that stops it. */
export function watchDialogStack(watch: () => void): () => void {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

/**
 * Keeps `layer` in the stack while `open`; answers the z-index to draw it at. The callbacks are
 * read when called, so they may change on every render. The layer opens in a layout effect, before
 * the component's own effects move the focus, so it remembers where the focus was.
 */
export function useDialogLayer(open: boolean, layer: DialogLayer): number {
  const latest = useRef(layer);
  latest.current = layer;
  const [z, setZ] = useState(DIALOG_BASE_Z);
  useLayoutEffect(() => {
    if (!open) return;
    const close = openDialogLayer({
      root: () => latest.current.root(),
      onKey: (event) => latest.current.onKey?.(event),
      onCovered: () => latest.current.onCovered?.(),
      restoreFocus: latest.current.restoreFocus,
    });
    setZ(DIALOG_BASE_Z + dialogDepth() - 1);
    return close;
  }, [open]);
  return z;
}
