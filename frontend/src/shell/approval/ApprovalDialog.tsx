import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/forms";
import { Modal } from "@/components/Modal";
import { invoke, isMissingCommand, listen } from "@/platform";
import { useEventsLost } from "@/state/useEventsLost";
import { showDesktopNotification } from "@/shell/attention/AttentionNotifier";
import { dequeue, enqueue, notificationBody, waitedText, waitingText, type ApprovalRequest } from "./approvalQueue";

export const APPROVAL_REQUEST_EVENT = "mcp-approval-request";
export const APPROVAL_RESOLVED_EVENT = "mcp-approval-resolved";

function useEvent<T>(name: string, handler: (payload: T) => void, onListening?: () => void) {
  const latest = useRef(handler);
  latest.current = handler;
  const listening = useRef(onListening);
  listening.current = onListening;
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    listen<T>(name, (payload) => latest.current(payload)).then(
      (unlisten) => {
        if (live) {
          stop = unlisten;
          listening.current?.();
        } else unlisten();
      },
      (failure: unknown) => {
        if (!isMissingCommand(failure)) console.error(`Error listening for ${name}:`, failure);
      },
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [name]);
}

// How long the request shown has waited, counted on while it is shown.
function WaitedFor({ askedAt }: { askedAt: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  return <>{waitedText(askedAt, now)}</>;
}

// An agent outside the workspace wants to change projects or commands; the core holds its call
// until the user answers here. The dialog opens with the focus on itself, not on a button: it can
// pop up while the user types in a terminal, and an Enter meant for the terminal must neither
// approve nor deny the change. Escape denies.
export function ApprovalDialog() {
  const [queue, setQueue] = useState<ApprovalRequest[]>([]);
  const [answering, setAnswering] = useState(false);

  // Ids the core said were resolved: a list of waiting requests that was read before one of them
  // ended must not bring it back.
  const resolvedIds = useRef(new Set<string>());
  // The core's list of waiting requests replaces what the dialog holds: a request put before both
  // listeners were ready was never heard, and after a loss of events one may also have ended
  // unheard. A request heard while the list is on its way is kept: the list may predate it.
  const heardMeanwhile = useRef(new Set<Set<string>>());
  const readWaiting = () => {
    const heard = new Set<string>();
    heardMeanwhile.current.add(heard);
    invoke<ApprovalRequest[]>("mcp_approval_pending")
      .then(
        (waiting) => {
          const list = (Array.isArray(waiting) ? waiting : []).filter((request) => !resolvedIds.current.has(request.id));
          const still = new Set(list.map((request) => request.id));
          setQueue((current) =>
            list.reduce(
              (queue, request) => enqueue(queue, request),
              current.filter((request) => still.has(request.id) || heard.has(request.id)),
            ),
          );
        },
        (failure: unknown) => {
          if (!isMissingCommand(failure)) console.error("Error reading the waiting approval requests:", failure);
        },
      )
      .finally(() => heardMeanwhile.current.delete(heard));
  };
  const listeners = useRef(0);
  const onListening = () => {
    listeners.current += 1;
    if (listeners.current === 2) readWaiting();
  };
  useEventsLost([APPROVAL_REQUEST_EVENT, APPROVAL_RESOLVED_EVENT], readWaiting);

  useEvent<ApprovalRequest>(
    APPROVAL_REQUEST_EVENT,
    (request) => {
      heardMeanwhile.current.forEach((heard) => heard.add(request.id));
      setQueue((current) => enqueue(current, request));
      if (!document.hasFocus()) void showDesktopNotification("Agent approval needed", notificationBody(request));
    },
    onListening,
  );
  useEvent<{ id: string }>(
    APPROVAL_RESOLVED_EVENT,
    (resolved) => {
      resolvedIds.current.add(resolved.id);
      setQueue((current) => dequeue(current, resolved.id));
    },
    onListening,
  );

  const request = queue[0] ?? null;

  const answer = async (allow: boolean) => {
    if (!request || answering) return;
    setAnswering(true);
    try {
      await invoke("mcp_approval_respond", { id: request.id, allow });
    } catch (failure) {
      console.error("Error answering the approval request:", failure);
    } finally {
      setAnswering(false);
      setQueue((current) => dequeue(current, request.id));
    }
  };

  return (
    <Modal
      key={request?.id}
      open={request !== null}
      onClose={() => void answer(false)}
      title="An agent outside Corvexa wants to…"
      description={waitingText(queue)}
      size="md"
      closeOnBackdrop={false}
      initialFocus="dialog"
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="secondary" disabled={answering} onClick={() => void answer(false)}>
            Deny
          </Button>
          <Button disabled={answering} onClick={() => void answer(true)}>
            Allow
          </Button>
        </div>
      }
    >
      {request ? (
        <>
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-2 text-sm" data-testid="approval-dialog">
            <dt className="text-gray-500">Client</dt>
            <dd className="font-mono break-all">{request.client}</dd>
            <dt className="text-gray-500">Tool</dt>
            <dd className="font-mono">{request.tool}</dd>
            <dt className="text-gray-500">Details</dt>
            <dd className="break-words">{request.summary}</dd>
            {typeof request.askedAt === "number" ? (
              <>
                <dt className="text-gray-500">Waiting</dt>
                <dd data-testid="approval-waited">
                  <WaitedFor askedAt={request.askedAt} />
                </dd>
              </>
            ) : null}
          </dl>
          {request.note ? (
            <p className="mt-3 text-sm text-amber-600 dark:text-amber-400" role="note" data-testid="approval-note">
              {request.note}
            </p>
          ) : null}
        </>
      ) : null}
    </Modal>
  );
}
