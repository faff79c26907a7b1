// The page's update status: one machine per page (the main window and the update window each run
// their own), followed by every view that shows it. The updater and the window are reached
// through injected dependencies so that the rules can be exercised without a core.

export type UpdateStatus =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "available"; version: string; notes?: string }
  | { state: "up-to-date" }
  | { state: "downloading"; progress: number | null }
  | { state: "ready" }
  | { state: "error"; message: string };

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface PendingUpdate {
  version: string;
  body?: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

export interface UpdateDeps {
  check(): Promise<PendingUpdate | null>;
  relaunch(): Promise<void>;
  openUpdateWindow(version: string): Promise<void>;
  readSkippedVersion(): string | null;
}

export interface CheckOptions {
  manual?: boolean;
  openWindow?: boolean;
}

export const SKIPPED_UPDATE_KEY = "corvexa-skipped-update";

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Whole percent of the received bytes, or null while the total is unknown (or zero).
export function downloadProgress(received: number, total: number | null): number | null {
  if (total === null || total === 0) return null;
  return Math.round((received / total) * 100);
}

export function readSkippedVersion(storage: Pick<Storage, "getItem"> = window.localStorage): string | null {
  try {
    const value = storage.getItem(SKIPPED_UPDATE_KEY);
    return value ? value : null;
  } catch {
    return null;
  }
}

export function saveSkippedVersion(version: string, storage: Pick<Storage, "setItem"> = window.localStorage): void {
  try {
    storage.setItem(SKIPPED_UPDATE_KEY, version);
  } catch (error) {
    console.error("Error saving skipped update version:", error);
  }
}

export function notesPageUrl(base: string, version: string, from: string): string {
  return `${base}?${new URLSearchParams({ version, from }).toString()}`;
}

export type UpdateController = ReturnType<typeof createUpdateController>;

export function createUpdateController(deps: UpdateDeps) {
  let status: UpdateStatus = { state: "idle" };
  let pending: PendingUpdate | null = null;
  const listeners: Array<(status: UpdateStatus) => void> = [];

  function set(next: UpdateStatus) {
    status = next;
    for (const listener of [...listeners]) listener(status);
  }

  async function openWindow(version: string) {
    try {
      await deps.openUpdateWindow(version);
    } catch (error) {
      console.error("Error opening update window:", error);
    }
  }

  async function startUpdateCheck({ manual = false, openWindow: mayOpen = true }: CheckOptions = {}): Promise<void> {
    // A check while one runs, or while downloading, is dropped rather than queued.
    if (status.state === "checking" || status.state === "downloading") return;
    set({ state: "checking" });
    let found: PendingUpdate | null;
    try {
      found = await deps.check();
    } catch (error) {
      set({ state: "error", message: errorText(error) });
      return;
    }
    if (!found) {
      set({ state: "up-to-date" });
      return;
    }
    pending = found;
    set(found.body ? { state: "available", version: found.version, notes: found.body } : { state: "available", version: found.version });
    if (mayOpen && (manual || deps.readSkippedVersion() !== found.version)) await openWindow(found.version);
  }

  async function installUpdate(): Promise<void> {
    const update = pending;
    if (!update) return;
    let total: number | null = null;
    let received = 0;
    set({ state: "downloading", progress: null });
    try {
      await update.downloadAndInstall((event) => {
        if (event.event === "Started") {
          total = event.data?.contentLength ?? null;
        } else if (event.event === "Progress") {
          received += event.data.chunkLength;
          set({ state: "downloading", progress: downloadProgress(received, total) });
        } else {
          set({ state: "ready" });
        }
      });
      set({ state: "ready" });
      await deps.relaunch();
    } catch (error) {
      set({ state: "error", message: errorText(error) });
    }
  }

  function showUpdateWindow(): void {
    if (status.state === "available") void openWindow(status.version);
  }

  function subscribe(listener: (status: UpdateStatus) => void): () => void {
    listeners.push(listener);
    return () => {
      const index = listeners.indexOf(listener);
      if (index >= 0) listeners.splice(index, 1);
    };
  }

  return {
    getStatus: () => status,
    subscribe,
    startUpdateCheck,
    installUpdate,
    showUpdateWindow,
  };
}
