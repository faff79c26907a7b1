// The core's process commands and events as the terminal views use them.
import { base64ToBytes, invoke, listen, onEventsLost } from "@/platform";
import type { ProcessInfo } from "@/providers/workspace";

export const writeProcess = (id: string, data: string) => invoke<null>("process_write", { id, data });
export const resizeProcess = (id: string, cols: number, rows: number) =>
  invoke<null>("process_resize", { id, cols, rows }).catch(() => {});
export const getProcess = (id: string) => invoke<ProcessInfo>("process_get", { id });
export const stopProcess = (id: string, force: boolean) => invoke<null>("process_stop", { id, force });
/** The view has shown the output up to `offset`; the core reads on while it keeps up. */
export const ackOutput = (id: string, offset: number) => invoke<null>("process_ack_output", { id, offset });
export const removeProcess = (id: string) => invoke<null>("process_remove", { id });
export const spawnProcess = (options: Record<string, unknown>) => invoke<ProcessInfo>("process_spawn", { options });

export async function readBuffer(id: string): Promise<{ bytes: Uint8Array; endOffset: number }> {
  const answer = await invoke<{ data: string; endOffset: number }>("process_read_buffer", { id });
  return { bytes: base64ToBytes(answer.data), endOffset: answer.endOffset };
}

// The chunk's data is the core's base64 text, or its bytes when the transport decoded them on the way.
export function onProcessOutput(id: string, handler: (bytes: Uint8Array, offset: number) => void): Promise<() => void> {
  return listen<{ id: string; data: string | Uint8Array; offset: number }>("process-output", (chunk) => {
    if (chunk.id === id) handler(typeof chunk.data === "string" ? base64ToBytes(chunk.data) : chunk.data, chunk.offset);
  });
}

/** Output chunks may have been lost on the way: told by name, or without names by the test host. */
export function onOutputLost(handler: () => void): Promise<() => void> {
  return onEventsLost(["process-output"], handler);
}

export function onProcessState(id: string, handler: (info: ProcessInfo) => void): Promise<() => void> {
  return listen<ProcessInfo>("process-state", (info) => {
    if (info.id === id) handler(info);
  });
}

type Waiter = { resolve: () => void; reject: (error: unknown) => void };

// Keystrokes must reach the child in the order typed, but separate calls may overtake each other
// on the way to the core; so one write is in flight at a time, and what is typed meanwhile for the
// same process goes out together in the next one. Each caller learns how its bytes fared.
export function inputQueue(write: (id: string, data: string) => Promise<unknown> = writeProcess) {
  const batches: { id: string; data: string; waiters: Waiter[] }[] = [];
  let inFlight = false;
  const pump = () => {
    const batch = inFlight ? undefined : batches.shift();
    if (!batch) return;
    inFlight = true;
    write(batch.id, batch.data)
      .then(
        () => batch.waiters.forEach((w) => w.resolve()),
        (error) => batch.waiters.forEach((w) => w.reject(error)),
      )
      .finally(() => {
        inFlight = false;
        pump();
      });
  };
  return (id: string, data: string) =>
    new Promise<void>((resolve, reject) => {
      const last = batches.at(-1);
      if (last && last.id === id) {
        last.data += data;
        last.waiters.push({ resolve, reject });
      } else batches.push({ id, data, waiters: [{ resolve, reject }] });
      pump();
    });
}
