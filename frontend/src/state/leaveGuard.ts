// A page that holds what would be lost by leaving it asks first, whatever the road away: a link, a
// navigate call of the shell (palette, sidebar, shortcuts, the page switcher) or a step through the
// history (keys, the mouse's buttons). The router holds each such move until the question is
// answered, so no caller has to know that a page may refuse it.
import { useCallback, useEffect, useRef } from "react";
import { useBlocker, type BlockerFunction, type Location } from "react-router-dom";
import { appWindow, listen } from "@/platform";

// The guards holding now, each with its question: a quit of the whole program asks them too, and
// so does the window's close, which the window puts to the page while one holds.
const holding = new Set<{ ask: () => Promise<boolean> }>();
export const CLOSE_REQUESTED_EVENT = "window://close-requested";
let closeListener: Promise<() => void> | null = null;
let answeringClose = false;

async function answerClose(): Promise<void> {
  // A second press of the close button while the question is open asks nothing more.
  if (answeringClose) return;
  answeringClose = true;
  try {
    if (await confirmLeaveAll()) await appWindow.leaveConfirmed();
  } catch (failure) {
    console.error("Error closing the window:", failure);
  } finally {
    answeringClose = false;
  }
}

function followHolding(): void {
  if (holding.size > 0 && !closeListener) {
    closeListener = listen(CLOSE_REQUESTED_EVENT, () => void answerClose()).catch(() => () => {});
  } else if (holding.size === 0 && closeListener) {
    const listening = closeListener;
    closeListener = null;
    void listening.then((stop) => stop());
  }
}

/**
 * Asks every guard that holds now, one after another, whether what it holds may go; true when all
 * let it go (or none holds), false at the first that keeps it.
 */
export async function confirmLeaveAll(): Promise<boolean> {
  for (const guard of [...holding]) {
    if (!(await guard.ask().catch(() => false))) return false;
  }
  return true;
}

/** Whether a move from `from` to `to` leaves what the page shows: another path or another query. */
export function leavesPage(from: Pick<Location, "pathname" | "search">, to: Pick<Location, "pathname" | "search">): boolean {
  return from.pathname !== to.pathname || from.search !== to.search;
}

/**
 * While `held`, every move of the router to another location first awaits `ask`: true lets the move
 * go where the user asked, false drops it and the page stays as it is. The answer's `pass` runs a
 * move of the page's own without asking (one it has already confirmed some other way).
 */
export function useLeaveGuard(held: boolean, ask: () => Promise<boolean>): { pass: (move: () => void) => void } {
  const latest = useRef({ held, ask, passing: false, asking: false });
  latest.current.held = held;
  latest.current.ask = ask;
  const shouldBlock = useCallback<BlockerFunction>(
    ({ currentLocation, nextLocation }) => latest.current.held && !latest.current.passing && leavesPage(currentLocation, nextLocation),
    [],
  );
  const blocker = useBlocker(shouldBlock);
  useEffect(() => {
    if (!held) return;
    const guard = { ask: () => latest.current.ask() };
    holding.add(guard);
    followHolding();
    return () => {
      holding.delete(guard);
      followHolding();
    };
  }, [held]);
  useEffect(() => {
    if (blocker.state !== "blocked" || latest.current.asking) return;
    latest.current.asking = true;
    void latest.current
      .ask()
      .catch(() => false)
      .then((leave) => {
        latest.current.asking = false;
        if (leave) blocker.proceed?.();
        else blocker.reset?.();
      });
  }, [blocker]);
  const pass = useCallback((move: () => void) => {
    // The router decides on a move before the navigate call returns.
    latest.current.passing = true;
    try {
      move();
    } finally {
      latest.current.passing = false;
    }
  }, []);
  return { pass };
}
