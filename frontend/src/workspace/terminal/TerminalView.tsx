// One managed process's output and input: replays the core's kept buffer when it binds, then
// continues with the live events, cutting each chunk against the snapshot's end offset.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import { readTerminalSettings, terminalViewScrollback } from "@/shell/settings/store";
import { useTheme } from "@/shell/theme/ThemeProvider";
import { getProcess, inputQueue, onProcessOutput, onProcessState, readBuffer, resizeProcess } from "./api";
import { createEmulator, fitAndResize, safeFit, type Emulator } from "./emulator";
import { OutputJoin } from "./join";

export const TERMINAL_FONT = 'ui-monospace, "SF Mono", Menlo, Consolas, "Liberation Mono", monospace';

export interface TerminalViewHandle {
  focus: () => void;
}

export interface TerminalViewProps {
  processId: string | null;
  /** Shows a message when input could not be sent, and null once it can again. */
  onInputError?: (message: string | null) => void;
  onReady?: (processId: string) => void;
}

export const TerminalView = forwardRef<TerminalViewHandle, TerminalViewProps>(function TerminalView(
  { processId, onInputError, onReady },
  ref,
) {
  const element = useRef<HTMLDivElement>(null);
  const emulator = useRef<Emulator | null>(null);
  const current = useRef<string | null>(processId);
  const callbacks = useRef({ onInputError, onReady });
  callbacks.current = { onInputError, onReady };
  const [emulatorReady, setEmulatorReady] = useState(false);
  const { theme } = useTheme();
  const colors = theme.terminal;
  current.current = processId;

  useImperativeHandle(ref, () => ({ focus: () => emulator.current?.term.focus() }), []);

  useEffect(() => {
    const host = element.current!;
    let disposed = false;
    let observer: ResizeObserver | null = null;
    let inputErrorShown = false;
    const writeProcess = inputQueue();
    const send = (data: string) => {
      const id = current.current;
      if (!id) return;
      writeProcess(id, data).then(
        () => {
          if (inputErrorShown) callbacks.current.onInputError?.(null);
          inputErrorShown = false;
        },
        (error) => {
          inputErrorShown = true;
          const text = error instanceof Error ? error.message : String(error ?? "");
          callbacks.current.onInputError?.(text || "Input could not be sent to this session.");
        },
      );
    };
    const sendSize = () => fitAndResize(emulator.current, current.current);
    createEmulator(
      host,
      { cursorBlink: true, fontFamily: TERMINAL_FONT, fontSize: 13, scrollback: terminalViewScrollback(readTerminalSettings()), theme: colors },
      { newlineKey: send },
    ).then((em) => {
      if (disposed) return em.dispose();
      emulator.current = em;
      (host as HTMLDivElement & { corvexaTerminal?: unknown }).corvexaTerminal = em.term;
      em.term.onData(send);
      void document.fonts?.ready.then(() => !disposed && sendSize());
      observer = new ResizeObserver(() => sendSize());
      observer.observe(host);
      setEmulatorReady(true);
    });
    return () => {
      disposed = true;
      observer?.disconnect();
      emulator.current?.dispose();
      emulator.current = null;
    };
    // The emulator is created once per mounted view; the theme follows below.
  }, []);

  useEffect(() => {
    if (emulator.current) emulator.current.term.options.theme = colors;
  }, [colors, emulatorReady]);

  useEffect(() => {
    const em = emulator.current;
    if (!em || !emulatorReady) return;
    return bind(em, processId, (id) => callbacks.current.onReady?.(id), element.current!);
  }, [processId, emulatorReady]);

  return (
    <div
      ref={element}
      data-testid="terminal-view"
      data-process-id={processId ?? ""}
      className="h-full w-full min-h-0 overflow-hidden"
      onClick={() => emulator.current?.term.focus()}
    />
  );
});

// Attaches the emulator to one process; answers the teardown. A re-created process (a new
// `createdAt` under the same id) is bound again from its own beginning.
function bind(em: Emulator, processId: string | null, onReady: (id: string) => void, host: HTMLElement): () => void {
  let teardown = attach();
  return () => teardown();

  function attach(): () => void {
    em.term.reset();
    host.dataset.ready = "";
    if (!processId) return () => {};
    const id = processId;
    let cancelled = false;
    let firstCreatedAt: string | null = null;
    const stops: (() => void)[] = [];
    const join = new OutputJoin();
    const write = (bytes: Uint8Array | null) => {
      if (bytes && bytes.length) em.term.write(bytes);
    };
    const noteCreated = (createdAt: string | undefined) => {
      if (cancelled || !createdAt) return;
      if (firstCreatedAt === null) firstCreatedAt = createdAt;
      else if (createdAt !== firstCreatedAt) {
        teardown();
        teardown = attach();
      }
    };
    const keep = (subscribed: Promise<() => void>) =>
      subscribed.then((stop) => (cancelled ? stop() : stops.push(stop)), () => {});

    const output = onProcessOutput(id, (bytes, offset) => {
      if (!cancelled) write(join.push(offset, bytes));
    });
    const state = onProcessState(id, (info) => noteCreated(info.createdAt));
    keep(output);
    keep(state);
    void (async () => {
      // The subscriptions must be live before the snapshot is taken, or a chunk could fall between.
      await Promise.allSettled([output, state]);
      try {
        noteCreated((await getProcess(id)).createdAt);
      } catch {
        // Without a record the view still shows whatever arrives.
      }
      if (cancelled) return;
      let end = 0;
      try {
        const snapshot = await readBuffer(id);
        if (cancelled) return;
        write(snapshot.bytes);
        end = snapshot.endOffset;
      } catch {
        if (cancelled) return;
      }
      for (const bytes of join.settle(end)) write(bytes);
      safeFit(em.fit);
      void resizeProcess(id, em.term.cols, em.term.rows);
      em.term.focus();
      host.dataset.ready = id;
      onReady(id);
    })();
    return () => {
      cancelled = true;
      stops.forEach((stop) => stop());
    };
  }
}
