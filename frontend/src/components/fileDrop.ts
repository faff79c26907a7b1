// Files dragged onto the window arrive from the web view as paths, not as browser File objects:
// the window reports each drag as one event with a phase and the paths involved.
import { useEffect, useState } from "react";
import { listen } from "@/platform";

export const DRAG_DROP_EVENT = "drag-drop";

export interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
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

function ensureSubscription(): void {
  stop ??= listen<DragDropPayload>(DRAG_DROP_EVENT, (payload) => {
    const over = payload.type === "enter" || payload.type === "over";
    overListeners.forEach((cb) => cb(over));
    if (payload.type === "drop") dropListeners.forEach((cb) => cb(payload.paths ?? []));
  }).catch(() => () => {});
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
