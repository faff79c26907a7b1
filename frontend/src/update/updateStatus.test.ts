import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createUpdateController,
  downloadProgress,
  notesPageUrl,
  readSkippedVersion,
  saveSkippedVersion,
  SKIPPED_UPDATE_KEY,
  type DownloadEvent,
  type PendingUpdate,
  type UpdateDeps,
  type UpdateStatus,
} from "@/update/updateStatus";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function release(version: string, events: DownloadEvent[] = [], body: string | null = "Notes"): PendingUpdate & { calls: number } {
  return {
    version,
    body,
    calls: 0,
    async downloadAndInstall(onEvent) {
      this.calls++;
      for (const event of events) onEvent(event);
    },
  };
}

function setup(overrides: Partial<UpdateDeps> = {}) {
  const deps: UpdateDeps = {
    check: vi.fn(async () => null),
    relaunch: vi.fn(async () => {}),
    openUpdateWindow: vi.fn(async () => {}),
    readSkippedVersion: vi.fn(() => null),
    ...overrides,
  };
  const controller = createUpdateController(deps);
  const seen: UpdateStatus[] = [];
  controller.subscribe((status) => seen.push(status));
  return { deps, controller, seen };
}

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("update check", () => {
  it("finds a release, becomes available and opens the window", async () => {
    const { deps, controller, seen } = setup({ check: vi.fn(async () => release("3.8.0")) });
    await controller.startUpdateCheck();
    expect(seen).toEqual([{ state: "checking" }, { state: "available", version: "3.8.0", notes: "Notes" }]);
    expect(deps.openUpdateWindow).toHaveBeenCalledWith("3.8.0");
  });

  it("leaves notes out when the release has none", async () => {
    const { controller } = setup({ check: vi.fn(async () => release("3.8.0", [], null)) });
    await controller.startUpdateCheck();
    expect(controller.getStatus()).toEqual({ state: "available", version: "3.8.0" });
  });

  it.each([
    ["automatic check, skipped version", { manual: false }, "3.8.0", false],
    ["automatic check, another version skipped", { manual: false }, "3.7.5", true],
    ["manual check, skipped version", { manual: true }, "3.8.0", true],
    ["the update window's own check", { openWindow: false, manual: true }, null, false],
  ])("%s", async (_name, options, skipped, opens) => {
    const { deps, controller } = setup({ check: vi.fn(async () => release("3.8.0")), readSkippedVersion: () => skipped });
    await controller.startUpdateCheck(options);
    expect(controller.getStatus().state).toBe("available");
    expect(vi.mocked(deps.openUpdateWindow).mock.calls.length).toBe(opens ? 1 : 0);
  });

  it("reports nothing newer and failures", async () => {
    const { controller } = setup();
    await controller.startUpdateCheck();
    expect(controller.getStatus()).toEqual({ state: "up-to-date" });

    const failing = setup({ check: vi.fn(async () => Promise.reject(new Error("Update check failed: offline"))) });
    await failing.controller.startUpdateCheck();
    expect(failing.controller.getStatus()).toEqual({ state: "error", message: "Update check failed: offline" });

    const text = setup({ check: vi.fn(async () => Promise.reject("plain text")) });
    await text.controller.startUpdateCheck();
    expect(text.controller.getStatus()).toEqual({ state: "error", message: "plain text" });
  });

  it("drops a second check while one runs", async () => {
    const pending = deferred<PendingUpdate | null>();
    const { deps, controller } = setup({ check: vi.fn(() => pending.promise) });
    const first = controller.startUpdateCheck({ manual: true });
    await controller.startUpdateCheck({ manual: true });
    pending.resolve(null);
    await first;
    expect(deps.check).toHaveBeenCalledTimes(1);
  });

  it("a window that fails to open only logs", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const { controller } = setup({
      check: vi.fn(async () => release("3.8.0")),
      openUpdateWindow: vi.fn(async () => Promise.reject("invalid version")),
    });
    await controller.startUpdateCheck();
    expect(controller.getStatus().state).toBe("available");
    expect(log).toHaveBeenCalledWith("Error opening update window:", "invalid version");
  });

  it("shows the update window only while an update is available", async () => {
    const { deps, controller } = setup({ check: vi.fn(async () => release("3.8.0")), readSkippedVersion: () => "3.8.0" });
    controller.showUpdateWindow();
    expect(deps.openUpdateWindow).not.toHaveBeenCalled();
    await controller.startUpdateCheck();
    controller.showUpdateWindow();
    await Promise.resolve();
    expect(deps.openUpdateWindow).toHaveBeenCalledWith("3.8.0");
  });
});

describe("install", () => {
  it("reports progress against a known total, then ready, then restarts", async () => {
    const update = release("3.8.0", [
      { event: "Started", data: { contentLength: 400 } },
      { event: "Progress", data: { chunkLength: 100 } },
      { event: "Progress", data: { chunkLength: 201 } },
      { event: "Progress", data: { chunkLength: 99 } },
      { event: "Finished" },
    ]);
    const { deps, controller, seen } = setup({ check: vi.fn(async () => update) });
    await controller.startUpdateCheck({ openWindow: false });
    seen.length = 0;
    await controller.installUpdate();
    expect(seen).toEqual([
      { state: "downloading", progress: null },
      { state: "downloading", progress: 25 },
      { state: "downloading", progress: 75 },
      { state: "downloading", progress: 100 },
      { state: "ready" },
      { state: "ready" },
    ]);
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
  });

  it("keeps progress null when the size is unknown", async () => {
    const update = release("3.8.0", [
      { event: "Started", data: { contentLength: null } },
      { event: "Progress", data: { chunkLength: 100 } },
    ]);
    const { controller, seen } = setup({ check: vi.fn(async () => update) });
    await controller.startUpdateCheck({ openWindow: false });
    seen.length = 0;
    await controller.installUpdate();
    expect(seen[1]).toEqual({ state: "downloading", progress: null });
  });

  it("a refused download becomes an error, keeps the pending update and drops checks while downloading", async () => {
    const download = deferred<void>();
    const update: PendingUpdate = { version: "3.8.0", downloadAndInstall: vi.fn(() => download.promise) };
    const { deps, controller } = setup({ check: vi.fn(async () => update) });
    await controller.startUpdateCheck({ openWindow: false });
    const installing = controller.installUpdate();
    await controller.startUpdateCheck({ manual: true });
    expect(deps.check).toHaveBeenCalledTimes(1);
    download.reject("Update refused: signature check failed: the signature does not match the file");
    await installing;
    expect(controller.getStatus()).toEqual({
      state: "error",
      message: "Update refused: signature check failed: the signature does not match the file",
    });
    expect(deps.relaunch).not.toHaveBeenCalled();
    await controller.installUpdate();
    expect(update.downloadAndInstall).toHaveBeenCalledTimes(2);
  });

  it("a failed restart is an error too; without a pending update nothing happens", async () => {
    const { controller } = setup({
      check: vi.fn(async () => release("3.8.0")),
      relaunch: vi.fn(async () => Promise.reject(new Error("Cannot restart"))),
    });
    await controller.installUpdate();
    expect(controller.getStatus()).toEqual({ state: "idle" });
    await controller.startUpdateCheck({ openWindow: false });
    await controller.installUpdate();
    expect(controller.getStatus()).toEqual({ state: "error", message: "Cannot restart" });
  });
});

describe("helpers", () => {
  it.each([
    [0, 400, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, null, null],
    [5, 0, null],
  ])("progress of %d of %s is %s", (received, total, expected) => {
    expect(downloadProgress(received, total)).toBe(expected);
  });

  it("stores the skipped version as plain text and reads empty or failing storage as none", () => {
    saveSkippedVersion("3.8.0+build.2");
    expect(localStorage.getItem(SKIPPED_UPDATE_KEY)).toBe("3.8.0+build.2");
    expect(readSkippedVersion()).toBe("3.8.0+build.2");
    localStorage.setItem(SKIPPED_UPDATE_KEY, "");
    expect(readSkippedVersion()).toBeNull();
    expect(readSkippedVersion({ getItem: () => { throw new Error("denied"); } })).toBeNull();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    saveSkippedVersion("1.0.0", { setItem: () => { throw new Error("full"); } });
    expect(log).toHaveBeenCalledWith("Error saving skipped update version:", expect.any(Error));
  });

  it("builds the notes address with version then from", () => {
    expect(notesPageUrl("https://example.test/notes", "3.8.0+b", "3.7.0")).toBe(
      "https://example.test/notes?version=3.8.0%2Bb&from=3.7.0",
    );
  });
});
