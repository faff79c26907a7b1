// Pop-up menus of the workspace pages and the sidebar's tree: how they close, where they open and
// what an entry looks like.
import { useEffect, type ReactNode } from "react";
import { Badge } from "@/components/status";
import { dialogDepth, watchDialogStack } from "@/components/dialogStack";
import type { AgentProbe } from "@/providers/workspace";
import { probeBadge } from "@/workspace/agents/display";

const MENU_ATTRIBUTE = "data-workspace-menu";
export const menuProps = { [MENU_ATTRIBUTE]: "", role: "menu" } as const;

/**
 * Closes an open menu on any mouse press outside it (a press on the element that opened it
 * counts as inside when `opener` is given, so the opener can toggle it), when a dialog opens and, with
 * `escape`, on Escape.
 */
export function useMenuDismiss(open: boolean, close: () => void, { escape = false, opener }: { escape?: boolean; opener?: string } = {}) {
  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest(`[${MENU_ATTRIBUTE}]`)) return;
      if (opener && target?.closest(`[data-menu-opener="${opener}"]`)) return;
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (escape && event.key === "Escape") close();
    };
    // A dialog that opens (an agent's approval can come at any time) takes the keys, so the menu,
    // drawn above everything, would stay over it with no Escape to close it: it goes.
    const depth = dialogDepth();
    const stopWatching = watchDialogStack(() => {
      if (dialogDepth() > depth) close();
    });
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      stopWatching();
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, close, escape, opener]);
}

export const ROW_MENU_WIDTH = 200;

/**
 * Where a row's menu opens: its right edge at the button's right edge, but its left edge at least
 * 200 px from the window's right edge and its top at least 220 px above the bottom.
 */
export function rowMenuPosition(button: { right: number; bottom: number }, windowWidth: number, windowHeight: number) {
  const left = Math.max(0, Math.min(button.right - ROW_MENU_WIDTH, windowWidth - 200));
  const top = Math.max(0, Math.min(button.bottom, windowHeight - 220));
  return { left, top };
}

export function MenuItem({
  children,
  onSelect,
  disabled = false,
  title,
  danger = false,
}: {
  children: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  title?: string;
  danger?: boolean;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      title={title}
      onClick={onSelect}
      className={`flex w-full items-center justify-between gap-2 px-3 py-1 text-left text-sm hover:bg-gray-100 disabled:opacity-50 dark:hover:bg-raised ${
        danger ? "text-red-600" : ""
      }`}
    >
      {children}
    </button>
  );
}

export function MenuSeparator() {
  return <hr className="my-1 border-gray-200 dark:border-line" />;
}

export function MenuHeading({ children }: { children: ReactNode }) {
  return <div className="px-3 pt-1 text-[10px] uppercase text-gray-500">{children}</div>;
}

export const menuClass = "z-50 min-w-[200px] rounded-md edge border-gray-300 bg-white py-1 shadow-pop dark:border-line dark:bg-surface";

/** An agent tool's probe state; a tool without a result is still being checked. */
export function ProbeBadge({ probe }: { probe: AgentProbe | undefined }) {
  const { label, variant } = probeBadge(probe);
  return <Badge variant={variant}>{label}</Badge>;
}
