import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { listen } from "@/platform";
import { useExternalPages } from "@/providers/externalPages";
import { useSkills } from "@/providers/skills";
import { useWorkspace } from "@/providers/workspace";
import { isMacPlatform } from "@/shell/platformInfo";
import { nextWaitingAgent } from "@/workspace/rules/attention";
import { isEditableTarget, isInTerminal, isModalOpen, isPaletteOpen, swallow } from "@/shell/shortcuts/mapShortcut";
import { markKeyboardNavigation, requestTerminalFocus } from "@/state/focusMarks";
import { findByPath } from "@/pages/registry";
import { useTools } from "@/shell/tools/ToolsContext";
import { dotClass } from "@/workspace/tree/model";
import { holderMark } from "@/shell/overlayMark";
import { useDialogLayer } from "@/components/dialogStack";
import { keyName } from "@/components/keys";
import { PageIcon } from "./PageIcon";
import "./switcher.css";
import {
  CLOSED,
  REVEAL_DELAY_MS,
  SWITCHER_CARDS,
  loadRecentPages,
  normalizePath,
  pageKey,
  recentItems,
  recordVisit,
  saveRecentPages,
  switcherReducer,
  type RecentEntry,
  type RecentItem,
  type SwitcherAction,
  type SwitcherState,
} from "./recent";

export const ATTENTION_TOAST_MS = 1_500;
// The window's event for a press of the mouse's back or forward button: {"step": -1 | 1}.
export const HISTORY_BUTTON_EVENT = "history-button";

const markHolder = holderMark("data-switcher-open");

export function switcherLabels(mac: boolean) {
  return mac
    ? { tab: "⌃Tab", shift: "⇧", move: "⌃N ⌃P", ctrl: "⌃", agent: "⌃`" }
    : { tab: "Ctrl+Tab", shift: "Shift", move: "Ctrl+N Ctrl+P", ctrl: "Ctrl", agent: "Ctrl+`" };
}

// The history direction of a key: -1 back, +1 forward, 0 none.
export function historyDirection(event: KeyboardEvent, mac: boolean): -1 | 0 | 1 {
  if (mac) {
    if (!event.metaKey || event.ctrlKey || event.altKey) return 0;
    return event.key === "[" ? -1 : event.key === "]" ? 1 : 0;
  }
  if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return 0;
  return event.key === "ArrowLeft" ? -1 : event.key === "ArrowRight" ? 1 : 0;
}

const MOVE_KEYS: Record<string, 1 | -1> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function RecentPagesSwitcher() {
  const location = useLocation();
  const navigate = useNavigate();
  const workspace = useWorkspace();
  const { externalPages } = useExternalPages();
  const { skills } = useSkills();
  const [list, setList] = useState<RecentEntry[]>(() => loadRecentPages());
  const [state, setState] = useState<SwitcherState>(CLOSED);
  const [toast, setToast] = useState(false);

  useEffect(() => {
    setList((current) => {
      const next = recordVisit(current, location);
      saveRecentPages(next);
      return next;
    });
  }, [location.pathname, location.search]); // eslint-disable-line react-hooks/exhaustive-deps

  const tools = useTools();
  // The page being shown is first even in the render before the effect above has stored its visit: a
  // Ctrl+Tab pressed right after a navigation picks from the list the cards will show.
  const shown = recordVisit(list, location);
  const items = recentItems(shown, { workspace, externalPages, skills, findTool: (p) => findByPath(tools, p) }, SWITCHER_CARDS);

  // What the window listeners read; refreshed on every render so they never act on stale lists.
  const latest = useRef({ items, state, pathname: location.pathname, workspace, navigate });
  latest.current = { items, state, pathname: location.pathname, workspace, navigate };
  const revealTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const openItem = useCallback((item: RecentItem | undefined) => {
    const { pathname, navigate } = latest.current;
    if (!item || item.key === pageKey(pathname)) return;
    if (item.processId) requestTerminalFocus(item.processId);
    markKeyboardNavigation();
    navigate(item.to);
  }, []);

  const dispatch = useCallback(
    (action: SwitcherAction) => {
      const result = switcherReducer(latest.current.state, action);
      latest.current.state = result.state;
      setState(result.state);
      if (result.state.phase === "closed") clearTimeout(revealTimer.current);
      if (result.chosen !== undefined && !isModalOpen()) openItem(latest.current.items[result.chosen]);
    },
    [openItem],
  );

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const { state, items, pathname, workspace, navigate } = latest.current;
      const mac = isMacPlatform();
      if (state.phase !== "closed") {
        if (event.key === "Control" || event.key === "Shift") return;
        swallow(event);
        if (keyName(event) === "Tab") dispatch({ type: "move", delta: event.shiftKey ? -1 : 1 });
        else if (MOVE_KEYS[event.key]) dispatch({ type: "move", delta: MOVE_KEYS[event.key] });
        else if (event.code === "KeyN") dispatch({ type: "move", delta: 1 });
        else if (event.code === "KeyP") dispatch({ type: "move", delta: -1 });
        else if (event.key === "Enter") dispatch({ type: "commit" });
        else if (event.key === "Escape") dispatch({ type: "cancel" });
        else if (/^[1-9]$/.test(event.key)) {
          const index = Number(event.key) - 1;
          if (index < items.length) {
            dispatch({ type: "select", index });
            dispatch({ type: "commit" });
          }
        }
        return;
      }
      if (isPaletteOpen()) return;
      const direction = historyDirection(event, mac);
      if (isModalOpen()) {
        if (direction !== 0) swallow(event);
        return;
      }
      if (event.ctrlKey && !event.metaKey && !event.altKey && keyName(event) === "Tab") {
        swallow(event);
        const first = items[0]?.key === pageKey(pathname) ? 1 : 0;
        dispatch({ type: "trigger", direction: event.shiftKey ? -1 : 1, count: items.length, first });
        if (latest.current.state.phase === "armed") {
          clearTimeout(revealTimer.current);
          revealTimer.current = setTimeout(() => dispatch({ type: "reveal" }), REVEAL_DELAY_MS);
        }
        return;
      }
      if (event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey && (event.key === "`" || event.code === "Backquote")) {
        swallow(event);
        const current = normalizePath(pathname);
        const target = nextWaitingAgent(workspace.sessions, workspace.processes, workspace.activities, current);
        if (!target) {
          setToast(true);
          clearTimeout(toastTimer.current);
          toastTimer.current = setTimeout(() => setToast(false), ATTENTION_TOAST_MS);
          return;
        }
        if (target === current) return;
        requestTerminalFocus(target.split("/").pop()!);
        markKeyboardNavigation();
        navigate(target);
        return;
      }
      if (direction !== 0 && (mac || (!isInTerminal(event.target) && !isEditableTarget(event.target)))) {
        swallow(event);
        markKeyboardNavigation();
        navigate(direction);
      }
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (latest.current.state.phase === "closed") return;
      if (keyName(event) === "Tab") swallow(event);
      if (event.key === "Control" || !event.ctrlKey) dispatch({ type: "commit" });
    };
    const onBlur = () => {
      if (latest.current.state.phase !== "closed") dispatch({ type: "cancel" });
    };
    const step = (direction: -1 | 1) => {
      markKeyboardNavigation();
      latest.current.navigate(direction);
    };
    const onMouseUp = (event: MouseEvent) => {
      if (event.button !== 3 && event.button !== 4) return;
      // Swallowed under the palette too: left alone, a browser takes the step itself.
      swallow(event);
      if (isPaletteOpen() || isModalOpen()) return;
      step(event.button === 3 ? -1 : 1);
    };
    // The real window's engine hands the mouse's back and forward buttons to the page as a plain
    // press of the primary button; the window takes them itself (the page never sees them) and
    // tells the step instead.
    const onHistoryButton = (payload: { step?: unknown } | null) => {
      const direction = payload?.step === -1 || payload?.step === 1 ? payload.step : 0;
      if (direction === 0 || isPaletteOpen() || isModalOpen()) return;
      step(direction);
    };
    const historyButtons = listen(HISTORY_BUTTON_EVENT, onHistoryButton).catch(() => () => {});
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    window.addEventListener("mouseup", onMouseUp, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("mouseup", onMouseUp, true);
      // A subscription that completes after unmounting is removed at once.
      void historyButtons.then((unlisten) => unlisten());
      clearTimeout(revealTimer.current);
      clearTimeout(toastTimer.current);
    };
  }, [dispatch]);

  // While its cards show it is a layer of the dialog stack: drawn over what opened before it, and
  // given up (cancelled, as when the window loses focus) when a dialog opens over it, which then
  // takes the keys. Its own listener above, on the window before the stack's, reads its keys.
  const cards = useRef<HTMLDivElement | null>(null);
  const holdCards = useCallback((element: HTMLDivElement | null) => {
    cards.current = element;
    return markHolder(element);
  }, []);
  const zIndex = useDialogLayer(state.phase === "open", {
    root: () => cards.current,
    onCovered: () => dispatch({ type: "cancel" }),
  });

  const labels = switcherLabels(isMacPlatform());
  return (
    <>
      {toast ? (
        <div role="status" className="fixed bottom-10 left-1/2 z-50 -translate-x-1/2 rounded bg-gray-900 px-3 py-1.5 text-sm text-white shadow-pop">
          No agents waiting
        </div>
      ) : null}
      {state.phase === "open" ? (
        <div
          ref={holdCards}
          className="fixed inset-0 flex items-center justify-center bg-black/40"
          style={{ zIndex }}
          data-testid="recent-switcher"
          data-switcher-backdrop=""
        >
          <div className="max-w-[60rem] rounded-lg edge border-gray-300 bg-white p-4 shadow-pop dark:border-line dark:bg-surface">
            <div role="listbox" aria-label="Recent pages" className="flex flex-wrap justify-center gap-2">
              {items.map((item, i) => {
                const selected = i === state.index;
                return (
                  <div
                    key={item.key}
                    role="option"
                    aria-selected={selected}
                    onMouseDown={(event) => event.preventDefault()}
                    onClick={() => {
                      dispatch({ type: "select", index: i });
                      dispatch({ type: "commit" });
                    }}
                    className={`flex min-h-[6rem] w-[9rem] cursor-pointer flex-col gap-1 rounded-md edge p-2 ${selected ? "border-accent bg-accent text-on-accent" : "border-gray-300 dark:border-line"}`}
                  >
                    <div className="flex items-center gap-1">
                      <PageIcon item={item} agentTools={workspace.agentTools} />
                      <span className="ml-auto flex items-center gap-1">
                        {item.unread ? <span className="h-2 w-2 rounded-full bg-cyan-500" /> : null}
                        {item.attention ? (
                          <span className="font-bold text-amber-500">!</span>
                        ) : item.dotState ? (
                          <span className={`h-2 w-2 rounded-full ${dotClass(item.dotState)}`} />
                        ) : null}
                        <span className="font-mono text-[10px] font-bold">{i + 1}</span>
                      </span>
                    </div>
                    <div className={`line-clamp-2 break-words text-sm ${selected ? "font-bold" : ""}`}>{item.title}</div>
                    <div className={`truncate text-xs ${item.attention ? "font-bold text-amber-500" : "opacity-70"}`}>{item.subtitle}</div>
                  </div>
                );
              })}
            </div>
            <div className="mt-3 flex flex-wrap justify-center gap-3 font-mono text-[10px] text-gray-500">
              <span>{labels.tab} next</span>
              <span>{labels.shift} back</span>
              <span>←→ / {labels.move} move</span>
              <span>1–9 jump</span>
              <span>release {labels.ctrl} to open</span>
              <span>esc cancel</span>
              <span>{labels.agent} next waiting agent</span>
            </div>
          </div>
        </div>
      ) : null}
    </>
  );
}
