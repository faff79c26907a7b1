// Files attached to agent sessions, including files dropped on the window. Empty until the
// sessions subsystem lands; drop targets mark themselves with "data-attach-target".
import { useMemo, type ReactNode } from "react";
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

export function AttachmentProvider({ children }: { children: ReactNode }) {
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
