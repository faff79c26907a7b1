// One managed process's output and input: replays the core's kept buffer when it binds, then
// continues with the live events, cutting each chunk against the snapshot's end offset. A session's
// terminal also takes attachments: pasted files, drops waiting for it, and paths typed for its owner.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState } from "react";
import { useAttachments } from "@/providers/attachments";
import { readTerminalSettings, terminalViewScrollback } from "@/state/settings";
import { useTheme } from "@/state/theme/ThemeProvider";
import { ackOutput, getProcess, inputQueue, onOutputLost, onProcessOutput, onProcessState, readBuffer, resizeProcess } from "./api";
import { createEmulator, fitAndResize, safeFit, type Emulator } from "./emulator";
import { ACK_STEP, FLOW_LIMIT, FlowWriter, JoiningSink, snapshotTail } from "./flow";
import { OutputJoin } from "./join";
import { ATTACH_TARGET_ATTRIBUTE } from "@/components/attachTargets";
import { attachmentText, browserPathPlatform, isAttachmentPaste, isBarePaste, pasteAttachments } from "../attachments";

export const TERMINAL_FONT = 'ui-monospace, "SF Mono", Menlo, Consolas, "Liberation Mono", monospace';

export interface TerminalViewHandle {
  focus: () => void;
  /** Types the paths into the prompt through the session's template, as a paste. */
  pasteAttachments: (paths: string[]) => void;
}

/** What a session's terminal needs to take attachments; command terminals have none. */
export interface TerminalAttachments {
  live: boolean;
  projectPath: string | null;
  template: string;
}

export interface TerminalViewProps {
  processId: string | null;
  attachments?: TerminalAttachments;
  /** Shows a message when input could not be sent, and null once it can again. */
  onInputError?: (message: string | null) => void;
}

export const TerminalView = forwardRef<TerminalViewHandle, TerminalViewProps>(function TerminalView(
  { processId, attachments, onInputError },
  ref,
) {
  const element = useRef<HTMLDivElement>(null);
  const emulator = useRef<Emulator | null>(null);
  const current = useRef<string | null>(processId);
  const callbacks = useRef({ onInputError });
  callbacks.current = { onInputError };
  const [emulatorReady, setEmulatorReady] = useState(false);
  // The process whose replay has finished; waiting drops are typed only from then on.
  const [readyId, setReadyId] = useState<string | null>(null);
  const { theme } = useTheme();
  const colors = theme.terminal;
  current.current = processId;
  const { pending, consumePending, setAttachmentError } = useAttachments();
  const attachOptions = useRef(attachments);
  attachOptions.current = attachments;
  const [platform] = useState(browserPathPlatform);
  const typedToken = useRef<number | null>(null);
  const takesAttachments = attachments !== undefined;

  const typePaths = useCallback(
    (paths: string[]) => {
      const term = emulator.current?.term;
      const text = attachmentText(paths, attachOptions.current?.template ?? "", platform);
      if (!term || text === "") return;
      // A paste, not raw input: a program that asked for bracketed paste gets the markers around it.
      term.paste(text);
      term.focus();
    },
    [platform],
  );

  useImperativeHandle(ref, () => ({ focus: () => emulator.current?.term.focus(), pasteAttachments: typePaths }), [typePaths]);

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
    return bind(em, processId, setReadyId, element.current!);
  }, [processId, emulatorReady]);

  useEffect(() => {
    if (!takesAttachments || !processId) return;
    const host = element.current!;
    const id = processId;
    // Gone once the view shows another process or is unmounted: the unmounted view's `current`
    // still names this process, but its answer would land on whatever page comes next.
    let showing = true;
    // Capture phase, ahead of the emulator's own paste handling on its text area.
    // A paste that carries nothing readable may be an image alone on the clipboard, which only a
    // live session takes (for any other it is the empty paste it looks like).
    const onPaste = (event: ClipboardEvent) => {
      const options = attachOptions.current;
      if (!isAttachmentPaste(event.clipboardData) && !(options?.live && isBarePaste(event.clipboardData))) return;
      event.preventDefault();
      event.stopPropagation();
      void pasteAttachments(event.clipboardData!, {
        processId: id,
        live: options?.live ?? false,
        projectPath: options?.projectPath ?? null,
        isCurrent: () => showing && current.current === id,
        type: typePaths,
        setError: setAttachmentError,
      });
    };
    host.addEventListener("paste", onPaste, true);
    return () => {
      showing = false;
      host.removeEventListener("paste", onPaste, true);
    };
  }, [processId, takesAttachments, typePaths, setAttachmentError]);

  useEffect(() => {
    if (!takesAttachments || !pending || readyId === null || pending.processId !== readyId || readyId !== processId) return;
    // Typed once per drop, even if the effect runs again before the provider has cleared it.
    if (typedToken.current === pending.token) return;
    typedToken.current = pending.token;
    typePaths(pending.paths);
    consumePending(readyId);
  }, [pending, readyId, processId, takesAttachments, typePaths, consumePending]);

  // The emulator sizes its screen element itself (cells times rows and columns), so the screen is
  // contained: redrawing rows lays out and paints inside it, and never the page around it.
  return (
    <div
      ref={element}
      data-testid="terminal-view"
      data-process-id={processId ?? ""}
      {...(takesAttachments && processId ? { [ATTACH_TARGET_ATTRIBUTE]: processId } : {})}
      className="h-full w-full min-h-0 overflow-hidden [&_.xterm-screen]:[contain:strict]"
      onClick={() => emulator.current?.term.focus()}
    />
  );
});

// Attaches the emulator to one process; answers the teardown. A re-created process (a new
// `createdAt` under the same id) is bound again from its own beginning.
function bind(em: Emulator, processId: string | null, onReady: (id: string | null) => void, host: HTMLElement): () => void {
  let teardown = attach();
  return () => teardown();

  function attach(): () => void {
    em.term.reset();
    host.dataset.ready = "";
    onReady(null);
    if (!processId) return () => {};
    const id = processId;
    // The core learns at once that a view is watching (an acknowledgement of nothing), so that it
    // holds a fast child back from now on, not only once the replay below has been drawn.
    void ackOutput(id, 0).catch(() => {});
    let cancelled = false;
    let firstCreatedAt: string | null = null;
    const stops: (() => void)[] = [];
    let join = new OutputJoin();
    const sink = new JoiningSink({ write: (bytes, parsed) => em.term.write(bytes, parsed) });
    const flow = new FlowWriter(sink, { limit: FLOW_LIMIT, ackStep: ACK_STEP, ack: (offset) => ackOutput(id, offset), catchUp });
    const write = (bytes: Uint8Array | null) => {
      if (bytes && bytes.length) flow.write(bytes);
    };
    // The emulator fell behind and live output was dropped from `from` on: the core's kept buffer
    // fills the gap, joined with the live output as at the first attach.
    function catchUp(from: number) {
      join = new OutputJoin();
      void readBuffer(id).then(
        (snapshot) => {
          if (cancelled) return;
          const tail = snapshotTail(snapshot.bytes, snapshot.endOffset, from);
          if (tail === null) {
            // Trimmed past what the screen shows: only a full replay is gap-free.
            teardown();
            teardown = attach();
            return;
          }
          flow.resume();
          flow.write(tail, snapshot.endOffset);
          for (const bytes of join.settle(snapshot.endOffset)) write(bytes);
        },
        () => {
          if (cancelled) return;
          teardown();
          teardown = attach();
        },
      );
    }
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
      if (cancelled) return;
      const fresh = join.push(offset, bytes);
      // A chunk past the written end: the chunks between were lost on the way.
      if (fresh && offset > flow.offset) flow.lost();
      write(fresh);
    });
    const state = onProcessState(id, (info) => noteCreated(info.createdAt));
    // Chunks lost on the way that no later chunk reveals (the last output before a pause, or the
    // last before the child ended) are filled from the kept buffer too. Before the view is ready
    // the replay below covers them: it is read after the subscriptions are live.
    let ready = false;
    const lost = onOutputLost(() => {
      if (ready && !cancelled) flow.lost();
    });
    keep(output);
    keep(state);
    keep(lost);
    void (async () => {
      // The subscriptions must be live before the snapshot is taken, or a chunk could fall between.
      await Promise.allSettled([output, state, lost]);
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
        end = snapshot.endOffset;
        flow.write(snapshot.bytes, end);
      } catch {
        if (cancelled) return;
        flow.write(new Uint8Array(0), 0);
      }
      for (const bytes of join.settle(end)) write(bytes);
      safeFit(em.fit);
      void resizeProcess(id, em.term.cols, em.term.rows);
      em.term.focus();
      ready = true;
      host.dataset.ready = id;
      onReady(id);
    })();
    return () => {
      cancelled = true;
      flow.close();
      sink.close();
      stops.forEach((stop) => stop());
    };
  }
}
