import { useEffect } from "react";
import { syncQuitGuard } from "./settings/corePushes";
import { QUIT_GUARD_CHANGE_EVENT } from "./settings/store";

// Keeps the core's quit guard in step with the setting: once at start, since the core keeps it
// only in memory, and after every change. It stands in until the quit confirmation dialog,
// which pushes the guard itself, is mounted in the app root; it goes then.
export function QuitGuardSync() {
  useEffect(() => {
    const push = () => void syncQuitGuard();
    push();
    window.addEventListener(QUIT_GUARD_CHANGE_EVENT, push);
    return () => window.removeEventListener(QUIT_GUARD_CHANGE_EVENT, push);
  }, []);
  return null;
}
