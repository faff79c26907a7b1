// A stand-alone shell in a real pseudo-terminal, outside any project.
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/forms";
import { PageContainer, PageHeader } from "@/components/layout";
import { ErrorBox } from "@/components/status";
import type { ProcessInfo } from "@/providers/workspace";
import { readTerminalSettings, terminalViewScrollback } from "@/state/settings";
import { useTheme } from "@/state/theme/ThemeProvider";
import { isLive, lifecycleLabel } from "../rules";
import { ackOutput, inputQueue, onOutputLost, onProcessOutput, onProcessState, readBuffer, removeProcess, spawnProcess, stopProcess } from "./api";
import { ACK_STEP, FLOW_LIMIT, FlowWriter, snapshotTail } from "./flow";
import { OutputJoin } from "./join";
import { createEmulator, fitAndResize, safeFit, type Emulator } from "./emulator";

export default function TerminalPoc() {
  const element = useRef<HTMLDivElement>(null);
  const emulator = useRef<Emulator | null>(null);
  const current = useRef<string | null>(null);
  const stops = useRef<(() => void)[]>([]);
  const [record, setRecord] = useState<ProcessInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [started, setStarted] = useState(false);
  const { theme } = useTheme();
  const active = isLive(record?.lifecycleState) && current.current !== null;

  const unsubscribe = () => {
    stops.current.forEach((stop) => stop());
    stops.current = [];
  };

  useEffect(() => {
    const host = element.current!;
    let disposed = false;
    let observer: ResizeObserver | null = null;
    const resize = () => fitAndResize(emulator.current, current.current);
    createEmulator(
      host,
      {
        cursorBlink: true,
        fontFamily: '"Chivo Mono", ui-monospace, monospace',
        fontSize: 13,
        scrollback: terminalViewScrollback(readTerminalSettings()),
        theme: theme.terminal,
      },
      {},
    ).then((em) => {
      if (disposed) return em.dispose();
      emulator.current = em;
      (host as HTMLDivElement & { corvexaTerminal?: unknown }).corvexaTerminal = em.term;
      const writeProcess = inputQueue();
      em.term.onData((data) => {
        if (current.current) writeProcess(current.current, data).catch(() => {});
      });
      observer = new ResizeObserver(resize);
      observer.observe(host);
    });
    return () => {
      disposed = true;
      observer?.disconnect();
      unsubscribe();
      if (current.current) removeProcess(current.current).catch(() => {});
      emulator.current?.dispose();
      emulator.current = null;
    };
  }, []);

  useEffect(() => {
    if (emulator.current) emulator.current.term.options.theme = theme.terminal;
  }, [theme.terminal]);

  const start = async () => {
    const em = emulator.current;
    if (current.current || !em) return;
    setError(null);
    em.term.reset();
    safeFit(em.fit);
    const id = crypto.randomUUID();
    current.current = id;
    // Every chunk is written as it comes, under the same flow control as the terminal view: when
    // the emulator falls too far behind, the gap is filled from the kept buffer by offset.
    let join = new OutputJoin();
    join.settle(0);
    const flow: FlowWriter = new FlowWriter(
      { write: (bytes, parsed) => em.term.write(bytes, parsed) },
      {
        limit: FLOW_LIMIT,
        ackStep: ACK_STEP,
        ack: (offset) => ackOutput(id, offset),
        catchUp: (from) => {
          join = new OutputJoin();
          const settle = (end: number) => {
            flow.resume();
            for (const bytes of join.settle(end)) flow.write(bytes);
          };
          readBuffer(id).then(
            (snapshot) => {
              let tail = snapshotTail(snapshot.bytes, snapshot.endOffset, from);
              if (tail === null) {
                em.term.reset();
                tail = snapshot.bytes;
              }
              flow.resume();
              flow.write(tail, snapshot.endOffset);
              settle(snapshot.endOffset);
            },
            () => settle(from),
          );
        },
      },
    );
    const subscriptions = await Promise.all([
      onProcessOutput(id, (bytes, offset) => {
        const fresh = join.push(offset, bytes);
        // A chunk past the written end: the chunks between were lost on the way.
        if (fresh && offset > flow.offset) flow.lost();
        if (fresh && fresh.length) flow.write(fresh);
      }),
      // Lost chunks that no later one reveals are filled the same way.
      onOutputLost(() => flow.lost()),
      onProcessState(id, (info) => {
        setRecord(info);
        if (!isLive(info.lifecycleState) && current.current === id) current.current = null;
      }),
    ]);
    stops.current.push(...subscriptions);
    try {
      setRecord(await spawnProcess({ id, projectId: "scratch", kind: "terminal", name: "Terminal", cols: em.term.cols, rows: em.term.rows }));
      setStarted(true);
      em.term.focus();
    } catch (failure) {
      current.current = null;
      unsubscribe();
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };

  return (
    <PageContainer>
      <PageHeader title="Terminal" description="Interactive shell proof of concept — your default shell, running in a real PTY." />
      <div className="mb-3 flex items-center gap-3">
        {active ? (
          <Button variant="secondary" onClick={() => current.current && stopProcess(current.current, true).catch(() => {})}>
            Kill Session
          </Button>
        ) : (
          <Button onClick={() => void start()}>{started ? "New Session" : "Start Shell"}</Button>
        )}
        {record && (
          <span className="text-sm text-gray-600 dark:text-ink-mute" data-testid="terminal-state">
            {active ? "● " : ""}
            {lifecycleLabel(record)}
          </span>
        )}
      </div>
      {error && <ErrorBox className="mb-3">{error}</ErrorBox>}
      <div ref={element} data-testid="terminal-view" style={{ height: 480 }} className="overflow-hidden rounded" onClick={() => emulator.current?.term.focus()} />
    </PageContainer>
  );
}
