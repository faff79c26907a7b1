// Tooltips of the sidebar, drawn beside it instead of under the pointer. The web view's own tooltip
// opens below the pointer, right over the next entry of a list this dense; here the hovered
// element's title moves into a tip at the sidebar's right edge, level with the element, and goes
// back onto the element when the pointer leaves it.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";

const HELD = "data-side-tip";

export interface SideTip {
  text: string;
  left: number;
  top: number;
}

function titled(target: EventTarget | null, within: HTMLElement): HTMLElement | null {
  const element = target instanceof Element ? target.closest<HTMLElement>(`[title],[${HELD}]`) : null;
  return element && within.contains(element) ? element : null;
}

function release(element: HTMLElement) {
  const text = element.getAttribute(HELD);
  if (text === null) return;
  element.removeAttribute(HELD);
  if (!element.hasAttribute("title")) element.setAttribute("title", text);
}

export function useSideTooltips() {
  const [tip, setTip] = useState<SideTip | null>(null);
  const [holder, setHolder] = useState<HTMLElement | null>(null);
  const pointer = useRef({ x: 0, y: 0 });
  const sidebar = useRef<HTMLElement | null>(null);

  const onMouseOver = useCallback(
    (event: ReactMouseEvent<HTMLElement>) => {
      pointer.current = { x: event.clientX, y: event.clientY };
      sidebar.current = event.currentTarget;
      const element = titled(event.target, event.currentTarget);
      if (element === holder) return;
      if (holder) release(holder);
      setHolder(element);
      if (!element) return setTip(null);
      const text = element.getAttribute("title") ?? element.getAttribute(HELD) ?? "";
      element.removeAttribute("title");
      element.setAttribute(HELD, text);
      if (text === "") return setTip(null);
      const box = element.getBoundingClientRect();
      const edge = event.currentTarget.getBoundingClientRect().right;
      setTip({ text, left: edge + 6, top: box.top + box.height / 2 });
    },
    [holder],
  );

  const onMouseLeave = useCallback(() => {
    if (holder) release(holder);
    setHolder(null);
    setTip(null);
  }, [holder]);

  // The sidebar's own leave event is not enough: a pointer that leaves the window from the sidebar,
  // or an entry that is redrawn under it, sends none. While a tip is shown, any pointer move outside
  // its element, the pointer leaving the page and the window losing focus take it away. So do a
  // press on the element (its action runs: collapsing the sidebar moves it away from a pointer that
  // stays still, and no move follows), a new title given to it while held (the tip would show the
  // old one), and the element leaving the point under the pointer as the page around it is scrolled
  // or resized. Nor does the engine look again when the sidebar's content changes under a pointer
  // at rest (another panel sliding in, a list scrolled or grown by a navigation): after any such
  // change, a tip whose element is gone, made inert or no longer under the pointer goes too.
  useEffect(() => {
    if (!holder) return;
    const away = (event: Event) => {
      if (event instanceof PointerEvent) pointer.current = { x: event.clientX, y: event.clientY };
      // Over the element whose title the tip shows (the one holding it, which may already be the
      // next one: the sidebar's mouseover runs before this move).
      if (event.type === "pointermove" && event.target instanceof Element && event.target.closest(`[${HELD}]`)) return;
      onMouseLeave();
    };
    const moved = () => {
      if (!holder.hasAttribute(HELD)) return;
      if (!holder.isConnected || holder.closest("[inert]")) return onMouseLeave();
      if (typeof document.elementFromPoint !== "function") return;
      const { x, y } = pointer.current;
      const under = document.elementFromPoint(x, y);
      if (!under || !holder.contains(under)) onMouseLeave();
    };
    const changed = new MutationObserver(moved);
    if (sidebar.current) {
      changed.observe(sidebar.current, { subtree: true, childList: true, attributes: true, attributeFilter: ["inert", "class", "style", "hidden"] });
      sidebar.current.addEventListener("transitionend", moved);
    }
    const relabelled = new MutationObserver(() => {
      // Still held (not released by this hook, which gives the title back) and titled anew.
      if (holder.hasAttribute(HELD) && holder.hasAttribute("title")) onMouseLeave();
    });
    relabelled.observe(holder, { attributes: true, attributeFilter: ["title"] });
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(moved) : null;
    resized?.observe(holder);
    if (holder.parentElement) resized?.observe(holder.parentElement);
    document.addEventListener("pointermove", away, true);
    holder.addEventListener("pointerdown", away);
    document.addEventListener("scroll", moved, true);
    window.addEventListener("resize", moved);
    document.documentElement.addEventListener("pointerleave", away);
    window.addEventListener("blur", away);
    const root = sidebar.current;
    return () => {
      changed.disconnect();
      root?.removeEventListener("transitionend", moved);
      relabelled.disconnect();
      resized?.disconnect();
      document.removeEventListener("pointermove", away, true);
      holder.removeEventListener("pointerdown", away);
      document.removeEventListener("scroll", moved, true);
      window.removeEventListener("resize", moved);
      document.documentElement.removeEventListener("pointerleave", away);
      window.removeEventListener("blur", away);
    };
  }, [holder, onMouseLeave]);

  // A move over a titled element shows its tip as an entry does: WebKitGTK does not look again at
  // what lies under a pointer that stays still while the page moves (Ctrl+B slides the collapse
  // button away), so a pointer brought straight back onto that element enters nothing.
  return { tip, handlers: { onMouseOver, onMouseMove: onMouseOver, onMouseLeave } };
}

export function SideTooltipView({ tip }: { tip: SideTip | null }) {
  if (!tip) return null;
  return (
    <div
      role="tooltip"
      data-testid="sidebar-tooltip"
      style={{ left: tip.left, top: tip.top }}
      className="pointer-events-none fixed z-50 max-w-[20rem] -translate-y-1/2 rounded-sm bg-paper-ink px-2 py-1 text-xs text-paper shadow-pop dark:bg-raised dark:text-ink-hi"
    >
      {tip.text}
    </div>
  );
}
