// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { setTransport } from "./index";
import { check, DOWNLOAD_EVENT, type DownloadEvent } from "./updater";

afterEach(() => setTransport(null));

const release = { rid: 4, version: "3.8.0", currentVersion: "3.7.0", date: null, body: "Notes", rawJson: {} };

// A core whose download answers before (or after) its events reach the page.
function fakeUpdaterCore(eventsAfterAnswer: boolean) {
  const core = installFakeCore((cmd, args) => {
    if (cmd === "updater|check") return release;
    if (cmd !== "updater|download_and_install") return null;
    const id = args.onEvent;
    const send = () => {
      core.emit(DOWNLOAD_EVENT, { id: "someone else", event: "Finished" });
      core.emit(DOWNLOAD_EVENT, { id, event: "Started", data: { contentLength: 10 } });
      core.emit(DOWNLOAD_EVENT, { id, event: "Progress", data: { chunkLength: 10 } });
      core.emit(DOWNLOAD_EVENT, { id, event: "Finished" });
    };
    if (eventsAfterAnswer) setTimeout(send, 20);
    else send();
    return null;
  });
  return core;
}

describe("updater", () => {
  it.each([
    ["events before the answer", false],
    ["events after the answer", true],
  ])("delivers the call's own events in order (%s)", async (_name, late) => {
    const core = fakeUpdaterCore(late);
    const update = await check();
    expect(update?.version).toBe("3.8.0");
    const seen: DownloadEvent[] = [];
    await update!.downloadAndInstall((event) => seen.push(event));
    expect(seen).toEqual([
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 10 } },
      { event: "Finished" },
    ]);
    expect(core.calls.find((c) => c.cmd === "updater|download_and_install")?.args).toMatchObject({ rid: 4 });
    expect(core.calls.at(-1)?.cmd).toBe("event|unlisten");
  });

  it("answers null when nothing newer exists, and a refused download rejects with the core's text", async () => {
    let answerRelease = false;
    const core = installFakeCore((cmd) => {
      if (cmd === "updater|check") return answerRelease ? release : null;
      throw new Error("Update refused: the release carries no signature");
    });
    expect(await check()).toBeNull();
    answerRelease = true;
    const update = await check();
    await expect(update!.downloadAndInstall()).rejects.toThrow("Update refused: the release carries no signature");
    expect(core.calls.at(-1)?.cmd).toBe("event|unlisten");
  });
});
