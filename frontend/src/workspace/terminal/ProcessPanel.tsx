// A process's page body: header with state, actions, and the terminal, covered while the
// process is not running by its state and a start button, or, when the caller gives output kept
// from an earlier run, that output dimmed in the terminal's place. A session's panel also attaches files:
// the "Attach files" button, drops on the terminal or its cover, and the attachment error line.
import { useCallback, useEffect, useRef, type ReactNode } from "react";
import { Button } from "@/components/forms";
import { ErrorBox } from "@/components/status";
import { dialog } from "@/platform";
import { useAttachments } from "@/providers/attachments";
import type { ProcessInfo } from "@/providers/workspace";
import { isProcessLive, lifecycleLabel } from "../rules";
import { StateDot } from "../StateDot";
import { takeTerminalFocusRequest } from "@/state/focusMarks";
import { TerminalView, type TerminalViewHandle } from "./TerminalView";
import { ATTACH_TARGET_ATTRIBUTE } from "@/components/attachTargets";

export const ATTACH_TOOLTIP = "Attach files — paths are pasted into the prompt (or drop / paste them into the terminal)";
export const ATTACH_DISABLED_TOOLTIP = "Start the session to attach files";

export interface ProcessPanelProps {
  name: string;
  subtitle?: string;
  process: ProcessInfo | null;
  processId: string | null;
  actions?: ReactNode;
  onBack: () => void;
  onStart: () => void;
  startLabel?: string;
  startDisabled?: boolean;
  startHint?: string;
  /** An agent's current activity, "! " before it when it needs the user. */
  activity?: { label: string; attention: boolean } | null;
  /** Given for sessions: their terminal takes attachments, typed through this template. */
  attachments?: { template: string; projectPath: string | null };
  /** Shown before the state dot and the name. */
  eyebrow?: ReactNode;
  /** Shown under the attachment error line. */
  banner?: ReactNode;
  /** Output kept from an earlier run: shown dimmed in place of the live terminal and its cover. */
  replay?: ReactNode;
}

/** The dialog answers one path, a list, or nothing when cancelled. */
function chosenPaths(answer: string | string[] | null): string[] {
  if (typeof answer === "string") return answer === "" ? [] : [answer];
  return Array.isArray(answer) ? answer.filter((path): path is string => typeof path === "string" && path !== "") : [];
}

export function ProcessPanel(props: ProcessPanelProps) {
  const { name, subtitle, process, processId, actions, onBack, onStart, startLabel = "Start", startDisabled, startHint, activity, attachments, eyebrow, banner, replay } =
    props;
  const terminal = useRef<TerminalViewHandle>(null);
  const { attachmentError, setAttachmentError, dragTarget } = useAttachments();
  const active = isProcessLive(process);
  const stateText = lifecycleLabel(process);
  const dropTarget = attachments && processId ? { [ATTACH_TARGET_ATTRIBUTE]: processId } : {};

  // An input failure is cleared by the next write that goes through, but only while the line still
  // shows that failure: an attachment error that replaced it stays.
  const inputError = useRef<string | null>(null);
  const onInputError = useCallback(
    (message: string | null) => {
      if (message !== null) {
        inputError.current = message;
        setAttachmentError(message);
        return;
      }
      const shown = inputError.current;
      inputError.current = null;
      setAttachmentError((current) => (current === shown ? null : current));
    },
    [setAttachmentError],
  );

  const attachFiles = async () => {
    let paths: string[];
    try {
      paths = chosenPaths(await dialog.open({ title: "Attach files", multiple: true }));
    } catch (error) {
      setAttachmentError(`Could not open file dialog: ${error instanceof Error ? error.message : String(error)}`);
      return;
    }
    if (paths.length === 0) return;
    setAttachmentError(null);
    terminal.current?.pasteAttachments(paths);
  };

  useEffect(() => {
    if (active && processId && takeTerminalFocusRequest(processId)) terminal.current?.focus();
  }, [active, processId, process?.startedAt]);

  return (
    <div className="flex h-full min-h-0 flex-col gap-3 p-4">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <Button variant="secondary" size="small" className="whitespace-nowrap" onClick={onBack}>
            Back to overview
          </Button>
          <div className="mt-2 flex items-center gap-2">
            {eyebrow}
            <StateDot state={process?.lifecycleState} />
            <h1 className="truncate text-lg font-semibold">{name}</h1>
          </div>
          <div className="flex gap-2 text-sm">
            <span className="text-gray-600 dark:text-ink-mute" data-testid="process-state-text">
              {stateText}
            </span>
            {activity && (
              <span className={activity.attention ? "font-semibold text-amber-600" : "text-gray-600 dark:text-ink-mute"} data-testid="process-activity">
                {activity.attention ? "! " : ""}
                {activity.label}
              </span>
            )}
          </div>
          {subtitle && <code className="text-xs">{subtitle}</code>}
        </div>
        {/* The buttons keep their words on one line; at a narrow width the row wraps instead. */}
        <div className="flex flex-wrap justify-end gap-2 *:whitespace-nowrap">
          {attachments && (
            <Button variant="secondary" disabled={!active} title={active ? ATTACH_TOOLTIP : ATTACH_DISABLED_TOOLTIP} onClick={() => void attachFiles()}>
              Attach files
            </Button>
          )}
          {actions}
        </div>
      </div>
      {attachmentError && <ErrorBox data-testid="attachment-error">{attachmentError}</ErrorBox>}
      {banner}
      {replay ? (
        <div className="relative min-h-[320px] flex-1 overflow-hidden rounded bg-black" data-testid="process-replay">
          <div className="h-full opacity-60">{replay}</div>
          <span className="absolute right-2 top-2 font-mono text-xs text-gray-200" data-testid="process-replay-state">
            {process ? stateText : "Stopped"}
          </span>
        </div>
      ) : (
        <div className="relative min-h-[320px] flex-1 overflow-hidden rounded bg-black">
          <TerminalView
            ref={terminal}
            processId={processId}
            attachments={attachments && { live: active, projectPath: attachments.projectPath, template: attachments.template }}
            onInputError={onInputError}
          />
          {!active && (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black/60 text-white" data-testid="process-cover" {...dropTarget}>
              <span>{process ? stateText : "Not running"}</span>
              <Button onClick={onStart} disabled={startDisabled}>
                {startLabel}
              </Button>
              {startDisabled && startHint && <span className="text-xs">{startHint}</span>}
            </div>
          )}
          {attachments && processId && dragTarget === processId && (
            // Ignores the pointer, so the drag keeps finding the terminal or cover beneath it.
            <div className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center gap-1 border-2 border-dashed border-amber-500 bg-black/70 text-white" data-testid="drop-cover">
              <span className="text-base font-semibold">{active ? "Drop to attach" : "Start the session first"}</span>
              <span className="text-xs">{active ? "The file path is pasted into the prompt" : "Files can only be attached to a running session"}</span>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
