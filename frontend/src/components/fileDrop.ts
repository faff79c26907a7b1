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

type DropListener = (paths: string[]) => void;

// One subscription serves every mounted drop zone: they all see the same window-wide drags.
const dropListeners = new Set<DropListener>();
const overListeners = new Set<(over: boolean) => void>();
let stop: Promise<() => void> | null = null;

function setOver(over: boolean): void {
  overListeners.forEach((cb) => cb(over));
}

function ensureSubscription(): void {
  if (stop) return;
  const subscriptions = [
    listen(DRAG_ENTER_EVENT, () => setOver(true)),
    listen(DRAG_OVER_EVENT, () => setOver(true)),
    listen(DRAG_LEAVE_EVENT, () => setOver(false)),
    listen<DragPayload | null>(DRAG_DROP_EVENT, (payload) => {
      setOver(false);
      const paths = payload?.paths ?? [];
      dropListeners.forEach((cb) => cb(paths));
    }),
  ].map((subscription) => subscription.catch(() => () => {}));
  stop = Promise.all(subscriptions).then((stops) => () => stops.forEach((unlisten) => unlisten()));
}

function release(): void {
  if (dropListeners.size > 0 || overListeners.size > 0 || !stop) return;
  const pending = stop;
  stop = null;
  void pending.then((unlisten) => unlisten());
}

export function useFileDrop(onDrop?: DropListener): boolean {
  const [over, setOver] = useState(false);
  useEffect(() => {
    const drop: DropListener = (paths) => onDrop?.(paths);
    overListeners.add(setOver);
    dropListeners.add(drop);
    ensureSubscription();
    return () => {
      overListeners.delete(setOver);
      dropListeners.delete(drop);
      release();
    };
  }, [onDrop]);
  return over;
}
