// The core's process commands and events as the terminal views use them.
import { invoke, listen } from "@/platform";
import type { ProcessInfo } from "@/providers/workspace";
import { decodeBase64 } from "./join";

export const writeProcess = (id: string, data: string) => invoke<null>("process_write", { id, data });
export const resizeProcess = (id: string, cols: number, rows: number) =>
  invoke<null>("process_resize", { id, cols, rows }).catch(() => {});
export const getProcess = (id: string) => invoke<ProcessInfo>("process_get", { id });
export const stopProcess = (id: string, force: boolean) => invoke<null>("process_stop", { id, force });
export const removeProcess = (id: string) => invoke<null>("process_remove", { id });
export const spawnProcess = (options: Record<string, unknown>) => invoke<ProcessInfo>("process_spawn", { options });

export async function readBuffer(id: string): Promise<{ bytes: Uint8Array; endOffset: number }> {
  const answer = await invoke<{ data: string; endOffset: number }>("process_read_buffer", { id });
  return { bytes: decodeBase64(answer.data), endOffset: answer.endOffset };
}

export function onProcessOutput(id: string, handler: (bytes: Uint8Array, offset: number) => void): Promise<() => void> {
  return listen<{ id: string; data: string; offset: number }>("process-output", (chunk) => {
    if (chunk.id === id) handler(decodeBase64(chunk.data), chunk.offset);
  });
}

export function onProcessState(id: string, handler: (info: ProcessInfo) => void): Promise<() => void> {
  return listen<ProcessInfo>("process-state", (info) => {
    if (info.id === id) handler(info);
  });
}
