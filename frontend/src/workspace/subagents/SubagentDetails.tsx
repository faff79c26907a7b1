// A sub-agent's session page, as three parts of its process panel: the eyebrow says whose sub-agent
// it is; the banner holds its reported result, its pin and its task; once it has ended, its saved
// terminal output is the panel's replay, in place of a live terminal. Opening the page of a finished
// sub-agent acknowledges it, which lets the sweep clean it up after the retention time.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router-dom";
import { Button } from "@/components/forms";
import { ErrorBox } from "@/components/status";
import { useWorkspace, type SessionView } from "@/providers/workspace";
import * as core from "../pages/actions";
import { needsAcknowledgement, resultText, savedOutputText, tailOf } from "./subagent";

const SHOWN_OUTPUT = 20000;

const TONES = { ok: "text-green-700", err: "text-red-700", dim: "text-gray-500" } as const;

export interface SubagentParts {
  eyebrow: ReactNode;
  banner: ReactNode;
  /** The saved output once the sub-agent has ended and saved some; none while it runs. */
  replay: ReactNode | null;
}

export function useSubagentParts(session: SessionView, live: boolean): SubagentParts {
  const { sessions, busy, run, refresh } = useWorkspace();
  const info = session.subagent!;
  const parent = sessions.find((s) => s.id === info.parentSessionId);
  const result = resultText(session);
  const [task, setTask] = useState<string | null>(null);
  const [taskError, setTaskError] = useState<string | null>(null);
  const [output, setOutput] = useState<string | null>(null);
  const acknowledged = useRef<string | null>(null);

  useEffect(() => {
    let current = true;
    setTask(null);
    setTaskError(null);
    core.sessionTask(session.id).then(
      (text) => current && setTask(text),
      (error: unknown) => current && setTaskError(String(error)),
    );
    return () => {
      current = false;
    };
  }, [session.id]);

  // The saved log belongs to the last run; a running sub-agent shows its live terminal instead.
  useEffect(() => {
    let current = true;
    setOutput(null);
    if (!live && info.hasSavedOutput) {
      core.sessionSavedOutput(session.id).then(
        (base64) => current && setOutput(savedOutputText(base64)),
        () => current && setOutput(null),
      );
    }
    return () => {
      current = false;
    };
  }, [session.id, live, info.hasSavedOutput, info.finishedAt]);

  useEffect(() => {
    if (!needsAcknowledgement(session) || acknowledged.current === session.id) return;
    acknowledged.current = session.id;
    void core.sessionAcknowledge(session.id).then(refresh, () => undefined);
  }, [session, refresh]);

  const shown = output ? tailOf(output, SHOWN_OUTPUT) : null;
  const eyebrow = (
    <span className="text-xs text-gray-600 dark:text-ink-mute" data-testid="subagent-parent">
      Sub-agent of{" "}
      {parent ? (
        <Link className="underline" to={`/projects/${parent.projectId}/session/${parent.id}`}>
          {parent.name}
        </Link>
      ) : (
        <em>a removed session</em>
      )}
    </span>
  );
  const banner = (
    <section className="space-y-2 rounded border border-gray-200 px-3 py-2 text-sm dark:border-line" data-testid="subagent-details">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1" data-testid="subagent-result">
          <span className={`font-medium ${TONES[result.tone]}`}>{result.label}</span>
          {result.summary && <p className="mt-1 whitespace-pre-wrap">{result.summary}</p>}
        </div>
        <Button
          variant="secondary"
          disabled={busy}
          aria-pressed={info.pinned}
          title={info.pinned ? "Let Corvexa remove it after the retention time" : "Keep it until you remove it"}
          onClick={() =>
            void run(async () => {
              await core.sessionSetPinned(session.id, !info.pinned);
              await refresh();
            })
          }
        >
          {info.pinned ? "Unpin" : "Pin"}
        </Button>
      </div>
      <details open={!info.result}>
        <summary className="cursor-pointer text-gray-600">Task</summary>
        {taskError ? (
          <ErrorBox className="mt-1">{taskError}</ErrorBox>
        ) : (
          <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap text-xs" data-testid="subagent-task">
            {task ?? "Loading…"}
          </pre>
        )}
      </details>
    </section>
  );
  const replay = shown && (
    <div className="flex h-full min-h-0 flex-col gap-1 p-3">
      <span className="font-mono text-xs text-gray-300">Saved output{shown.cut ? " (end)" : ""}</span>
      <pre className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap font-mono text-xs text-gray-100" data-testid="subagent-output">
        {shown.text}
      </pre>
    </div>
  );
  return { eyebrow, banner, replay };
}
