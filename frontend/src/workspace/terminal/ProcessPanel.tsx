// A process's page body: header with state, actions, and the terminal, covered while the
// process is not running by its state and a start button.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "@/components/forms";
import { ErrorBox } from "@/components/status";
import type { ProcessInfo } from "@/providers/workspace";
import { isProcessLive, lifecycleLabel } from "../rules";
import { StateDot } from "../StateDot";
import { takeTerminalFocusRequest } from "@/shell/sidebar/focusMarks";
import { TerminalView, type TerminalViewHandle } from "./TerminalView";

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
  eyebrow?: ReactNode;
  banner?: ReactNode;
  /** An agent's current activity, "! " before it when it needs the user. */
  activity?: { label: string; attention: boolean } | null;
}

export function ProcessPanel(props: ProcessPanelProps) {
  const { name, subtitle, process, processId, actions, onBack, onStart, startLabel = "Start", startDisabled, startHint, eyebrow, banner, activity } = props;
  const terminal = useRef<TerminalViewHandle>(null);
  const [inputError, setInputError] = useState<string | null>(null);
  const active = isProcessLive(process);
  const stateText = process ? lifecycleLabel(process) : "Stopped";

  useEffect(() => {
    if (active && processId && takeTerminalFocusRequest(processId)) terminal.current?.focus();
  }, [active, processId, process?.startedAt]);

  return (
    <div className="flex h-full min-h-0 flex-col gap-3 p-4">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <Button variant="secondary" size="small" onClick={onBack}>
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
        <div className="flex gap-2">{actions}</div>
      </div>
      {inputError && <ErrorBox>{inputError}</ErrorBox>}
      {banner}
      <div className="relative min-h-[320px] flex-1 overflow-hidden rounded bg-black">
        <TerminalView ref={terminal} processId={processId} onInputError={setInputError} />
        {!active && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black/60 text-white" data-testid="process-cover">
            <span>{process ? stateText : "Not running"}</span>
            <Button onClick={onStart} disabled={startDisabled}>
              {startLabel}
            </Button>
            {startDisabled && startHint && <span className="text-xs">{startHint}</span>}
          </div>
        )}
      </div>
    </div>
  );
}
