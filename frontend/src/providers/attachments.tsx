// Files attached to agent sessions, including files dropped on the window. Empty until the
// sessions subsystem lands; drop targets mark themselves with "data-attach-target".
import { useEffect, useMemo, type ReactNode } from "react";
import { invoke } from "@/shell/bridge";
import { readAttachmentSettings } from "@/shell/settings/store";
import { createRequiredContext, useRequiredContext } from "./context";

export interface PendingAttachment {
  path: string;
  name: string;
}

export interface AttachmentsValue {
  dragTarget: string | null;
  pending: PendingAttachment[];
  attach: (sessionId: string, paths: string[]) => Promise<void>;
}

const AttachmentContext = createRequiredContext<AttachmentsValue>();

// Saved attachments older than the retention setting are purged once per start of the main
// window; a failure (or a core without attachments yet) changes nothing the user must see.
export function purgeOldAttachments(): void {
  const { retentionDays } = readAttachmentSettings();
  if (retentionDays > 0) void invoke("attachment_purge", { maxAgeDays: retentionDays }).catch(() => {});
}

export function AttachmentProvider({ children }: { children: ReactNode }) {
  useEffect(purgeOldAttachments, []);
  const value = useMemo<AttachmentsValue>(
    () => ({
      dragTarget: null,
      pending: [],
      attach: async () => {
        throw new Error("Attachments are not available in this build");
      },
    }),
    [],
  );
  return <AttachmentContext.Provider value={value}>{children}</AttachmentContext.Provider>;
}

export function useAttachments(): AttachmentsValue {
  return useRequiredContext(AttachmentContext, "useAttachments", "AttachmentProvider");
}
