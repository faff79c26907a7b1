import { useEffect, useRef, useState } from "react";
import { Badge } from "@/components/status";
import { Button, Checkbox } from "@/components/forms";
import { Modal } from "@/components/Modal";
import { invoke, isMissingCommand, listen } from "@/platform";
import { syncQuitGuard } from "@/shell/settings/corePushes";
import { confirmLeaveAll } from "@/state/leaveGuard";
import { QUIT_GUARD_CHANGE_EVENT, saveQuitGuard } from "@/state/settings";
import { kindLabel, quitMessage, type RunningProcessSummary } from "./quitPhrases";

export const QUIT_REQUESTED_EVENT = "app://quit-requested";

// Keeps the core's quit guard in step with the setting, at mount and after every change.
function useQuitGuardSync() {
  useEffect(() => {
    void syncQuitGuard();
    const onChange = () => void syncQuitGuard();
    window.addEventListener(QUIT_GUARD_CHANGE_EVENT, onChange);
    return () => window.removeEventListener(QUIT_GUARD_CHANGE_EVENT, onChange);
  }, []);
}

// The core keeps the main window open while processes run and asks here; answering is either
// quitting for good or doing nothing (the close was already prevented).
export function QuitConfirmDialog() {
  const [summary, setSummary] = useState<RunningProcessSummary | null>(null);
  const [dontAskAgain, setDontAskAgain] = useState(false);
  const [quitting, setQuitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const asking = useRef(false);
  useQuitGuardSync();

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    listen<RunningProcessSummary>(QUIT_REQUESTED_EVENT, (payload) => {
      setSummary(payload);
      setError(null);
      setQuitting(false);
    }).then(
      (unlisten) => {
        // Unmounted before the subscription arrived: drop it at once.
        if (live) stop = unlisten;
        else unlisten();
      },
      (failure: unknown) => {
        if (!isMissingCommand(failure)) console.error("Error listening for quit requests:", failure);
      },
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const close = () => {
    setSummary(null);
    setDontAskAgain(false);
    setError(null);
  };
  const cancel = () => {
    if (!quitting) close();
  };

  const quit = async () => {
    if (asking.current) return;
    // Unsaved work a page holds does not go with the processes unasked: kept, nothing quits.
    asking.current = true;
    const leave = await confirmLeaveAll();
    asking.current = false;
    if (!leave) return close();
    setQuitting(true);
    setError(null);
    if (dontAskAgain) {
      saveQuitGuard(false);
      // The guard must be off in the core before the quit is confirmed; a failure only logs.
      await syncQuitGuard(false);
    }
    try {
      await invoke("app_confirm_quit");
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
      setQuitting(false);
    }
  };

  return (
    <Modal
      open={summary !== null}
      onClose={cancel}
      title="Quit Corvexa?"
      size="md"
      closeOnBackdrop={!quitting}
      closeOnEscape={!quitting}
      initialFocusRef={cancelRef}
      footer={
        <div className="flex justify-end gap-2">
          <Button ref={cancelRef} variant="secondary" disabled={quitting} onClick={cancel}>
            Cancel
          </Button>
          <Button variant="danger" disabled={quitting} onClick={() => void quit()}>
            {quitting ? "Quitting…" : "Quit and stop all"}
          </Button>
        </div>
      }
    >
      {summary ? (
        <div className="flex flex-col gap-4 text-sm" data-testid="quit-dialog">
          <p>{quitMessage(summary)}</p>
          {summary.processes.length > 0 ? (
            <ul className="edge max-h-[12rem] overflow-y-auto rounded-md border-gray-400 dark:border-line-strong">
              {summary.processes.map((entry) => (
                <li key={entry.id} className="flex items-center justify-between gap-3 px-3 py-1.5">
                  <span className="truncate">{entry.name}</span>
                  <Badge size="sm" className="shrink-0">{kindLabel(entry.kind)}</Badge>
                </li>
              ))}
            </ul>
          ) : null}
          {error !== null ? <p className="text-red-500">Couldn't quit: {error}</p> : null}
          <Checkbox
            label="Don't ask again"
            checked={dontAskAgain}
            disabled={quitting}
            onChange={(event) => setDontAskAgain(event.target.checked)}
          />
        </div>
      ) : null}
    </Modal>
  );
}
