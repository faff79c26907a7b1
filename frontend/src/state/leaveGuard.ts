// A page that holds what would be lost by leaving it asks first, whatever the road away: a link, a
// navigate call of the shell (palette, sidebar, shortcuts, the page switcher) or a step through the
// history (keys, the mouse's buttons). The router holds each such move until the question is
// answered, so no caller has to know that a page may refuse it.
import { useCallback, useEffect, useRef } from "react";
import { useBlocker, type BlockerFunction, type Location } from "react-router-dom";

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
