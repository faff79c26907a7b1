// What a view that keeps live state does when events may have been lost on the way: it reads what
// it shows from the core again. `events` names the events the view follows; `refetch` may change
// from render to render (the latest one runs).
import { useEffect, useRef } from "react";
import { onEventsLost } from "@/platform";

export function useEventsLost(events: readonly string[], refetch: () => void): void {
  const latest = useRef(refetch);
  latest.current = refetch;
  const names = events.join("\n");
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    onEventsLost(names.split("\n"), () => latest.current()).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [names]);
}
