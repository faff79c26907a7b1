import { useEffect } from "react";
import { appWindow } from "@/platform";

const INTERACTIVE = "a, button, input, select, textarea, [role='button'], [data-nav-item]";

// Pressing the primary button on a drag region (and not on a control inside it) moves the window.
export function isDragStart(event: Pick<MouseEvent, "button" | "target">): boolean {
  if (event.button !== 0 || !(event.target instanceof Element)) return false;
  return event.target.closest("[data-corvexa-drag-region]") !== null && event.target.closest(INTERACTIVE) === null;
}

export function useDragRegions(): void {
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (isDragStart(event)) void appWindow.startDragging().catch(() => {});
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, []);
}
