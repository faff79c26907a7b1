// The self-update extension as the page uses it: `check` answers a handle of the newer release (or
// null), whose `downloadAndInstall` reports "Started", "Progress" and "Finished" as the core
// downloads, verifies and installs it. The core sends a call's progress events before its answer,
// but over the HTTP bridge they travel on another road, so a successful call also waits for its
// "Finished" to arrive before it resolves.

import { invoke, listen } from "./index";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update extends ReleaseAnswer {
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

interface ReleaseAnswer {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export const DOWNLOAD_EVENT = "updater://download";
// How long a finished call waits for its last event before resolving anyway.
export const FINISHED_GRACE_MS = 5000;

let nextListenerId = 1;

async function downloadAndInstall(rid: number, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  const id = `download-${Date.now()}-${nextListenerId++}`;
  let finished = false;
  let wake: (() => void) | null = null;
  const stop = await listen<{ id: unknown } & DownloadEvent>(DOWNLOAD_EVENT, (payload) => {
    if (payload.id !== id) return;
    const { id: _ignored, ...event } = payload;
    onEvent?.(event as DownloadEvent);
    if (event.event === "Finished") {
      finished = true;
      wake?.();
    }
  });
  try {
    await invoke("updater|download_and_install", { rid, onEvent: id });
    if (!finished) {
      await new Promise<void>((resolve) => {
        wake = resolve;
        setTimeout(resolve, FINISHED_GRACE_MS);
      });
    }
  } finally {
    stop();
  }
}

export async function check(): Promise<Update | null> {
  const found = await invoke<ReleaseAnswer | null>("updater|check", {});
  if (!found) return null;
  return { ...found, downloadAndInstall: (onEvent) => downloadAndInstall(found.rid, onEvent) };
}
