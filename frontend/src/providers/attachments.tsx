// Files attached to sessions. Drags over the window are routed to the session under the pointer
// (elements marked "data-attach-target"); a drop waits here until the terminal of its session has
// replayed its output and types it, so a drop on a sidebar entry survives the navigation to the
// session's page. The attachment error line of the session pages lives here too.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";
import { attachTargetAt } from "@/components/attachTargets";
import { subscribeWindowDrag } from "@/components/fileDrop";
import { invoke } from "@/platform";
import { readAttachmentSettings } from "@/state/settings";
import { isProcessLive } from "./lifecycle";
import { createRequiredContext, useRequiredContext } from "./context";
import { useWorkspace } from "./workspace";

export interface PendingAttachment {
  processId: string;
  paths: string[];
  /** Raised by one per drop, so that two drops of the same paths are told apart. */
  token: number;
}

export interface AttachmentsValue {
  /** The process id of the session under a file drag in progress. */
  dragTarget: string | null;
  pending: PendingAttachment | null;
  attachmentError: string | null;
  setAttachmentError: Dispatch<SetStateAction<string | null>>;
  attach: (processId: string, paths: string[]) => void;
  consumePending: (processId: string) => void;
}

// What a drop or a paste of files on a session that is not running shows.
export const NOT_LIVE_MESSAGE = "Start the session before attaching files to it.";

const AttachmentContext = createRequiredContext<AttachmentsValue>();

// Saved attachments older than the retention setting are purged once per start of the main
// window; a failure changes nothing the user must see.
export function purgeOldAttachments(): void {
  const { retentionDays } = readAttachmentSettings();
  if (retentionDays > 0) void invoke("attachment_purge", { maxAgeDays: retentionDays }).catch(() => {});
}

export function AttachmentProvider({ children }: { children: ReactNode }) {
  const { processes, setNotice } = useWorkspace();
  const [dragTarget, setDragTarget] = useState<string | null>(null);
  const [pending, setPending] = useState<PendingAttachment | null>(null);
  const [attachmentError, setAttachmentError] = useState<string | null>(null);
  const token = useRef(0);
  // Read at drop time: the drag subscription is made once and must see the current processes.
  const latest = useRef({ processes, setNotice });
  latest.current = { processes, setNotice };

  useEffect(purgeOldAttachments, []);

  const attach = useCallback((processId: string, paths: string[]) => {
    if (paths.length === 0) return;
    if (!isProcessLive(latest.current.processes[processId])) {
      latest.current.setNotice(NOT_LIVE_MESSAGE);
      return;
    }
    token.current += 1;
    setPending({ processId, paths: [...paths], token: token.current });
  }, []);

  const consumePending = useCallback((processId: string) => {
    setPending((current) => (current?.processId === processId ? null : current));
  }, []);

  useEffect(
    () =>
      subscribeWindowDrag((phase, payload) => {
        if (phase === "leave") return setDragTarget(null);
        const target = attachTargetAt(payload.position);
        if (phase !== "drop") return setDragTarget(target);
        setDragTarget(null);
        if (target && payload.paths && payload.paths.length > 0) attach(target, payload.paths);
      }),
    [attach],
  );

  const value = useMemo<AttachmentsValue>(
    () => ({ dragTarget, pending, attachmentError, setAttachmentError, attach, consumePending }),
    [dragTarget, pending, attachmentError, attach, consumePending],
  );
  return <AttachmentContext.Provider value={value}>{children}</AttachmentContext.Provider>;
}

export function useAttachments(): AttachmentsValue {
  return useRequiredContext(AttachmentContext, "useAttachments", "AttachmentProvider");
}
