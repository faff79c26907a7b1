// Files dragged onto the window arrive from the window as paths, not as browser File objects: it
// takes such drags itself and reports them as four events, the same for every element.
import { useEffect, useState } from "react";
import { listen } from "@/platform";

export const DRAG_ENTER_EVENT = "window://drag-enter";
export const DRAG_OVER_EVENT = "window://drag-over";
export const DRAG_DROP_EVENT = "window://drag-drop";
export const DRAG_LEAVE_EVENT = "window://drag-leave";

export interface DragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

// The dropped paths whose names end with one of the extensions (without the dot, any case);
// no extensions means any file.
export function filterDroppedPaths(paths: readonly string[], extensions: readonly string[] = []): string[] {
  if (extensions.length === 0) return [...paths];
  const wanted = extensions.map((extension) => "." + extension.toLowerCase());
  return paths.filter((path) => wanted.some((suffix) => path.toLowerCase().endsWith(suffix)));
}

export type DragPhase = "enter" | "over" | "drop" | "leave";
export type WindowDragListener = (phase: DragPhase, payload: DragPayload) => void;

// The desktop window reports every phase as one event whose payload names the phase; the four
// separate events above carry the same payloads without it. Both are heard.
export const WINDOW_DRAG_EVENT = "drag-drop";
const PHASES: readonly DragPhase[] = ["enter", "over", "drop", "leave"];

// One subscription serves every listener: they all see the same window-wide drags.
const listeners = new Set<WindowDragListener>();
let stop: Promise<() => void> | null = null;

function deliver(phase: DragPhase, payload: DragPayload | null | undefined): void {
  listeners.forEach((cb) => cb(phase, payload ?? {}));
}

function ensureSubscription(): void {
  if (stop) return;
  const subscriptions = [
    listen<DragPayload | null>(DRAG_ENTER_EVENT, (payload) => deliver("enter", payload)),
    listen<DragPayload | null>(DRAG_OVER_EVENT, (payload) => deliver("over", payload)),
    listen<DragPayload | null>(DRAG_LEAVE_EVENT, (payload) => deliver("leave", payload)),
    listen<DragPayload | null>(DRAG_DROP_EVENT, (payload) => deliver("drop", payload)),
    listen<(DragPayload & { type?: unknown }) | null>(WINDOW_DRAG_EVENT, (payload) => {
      const phase = PHASES.find((name) => name === payload?.type);
      if (phase) deliver(phase, payload);
    }),
  ].map((subscription) => subscription.catch(() => () => {}));
  stop = Promise.all(subscriptions).then((stops) => () => stops.forEach((unlisten) => unlisten()));
}

function release(): void {
  if (listeners.size > 0 || !stop) return;
  const pending = stop;
  stop = null;
  void pending.then((unlisten) => unlisten());
}

/** Every phase of every file drag over the window; answers the unsubscribe. */
export function subscribeWindowDrag(listener: WindowDragListener): () => void {
  listeners.add(listener);
  ensureSubscription();
  return () => {
    listeners.delete(listener);
    release();
  };
}

type DropListener = (paths: string[]) => void;

export function useFileDrop(onDrop?: DropListener): boolean {
  const [over, setOver] = useState(false);
  useEffect(
    () =>
      subscribeWindowDrag((phase, payload) => {
        setOver(phase === "enter" || phase === "over");
        if (phase === "drop") onDrop?.(payload.paths ?? []);
      }),
    [onDrop],
  );
  return over;
}
