import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type EventSink, type Transport } from "./index";
import { check, DOWNLOAD_EVENT, type DownloadEvent } from "./updater";

afterEach(() => setTransport(null));

// A core whose download answers before (or after) its events reach the page.
function fakeCore(eventsAfterAnswer: boolean) {
  let sink: EventSink | null = null;
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const transport: Transport = {
    kind: "http",
    subscribe: async (s) => {
      sink = s;
      return () => (sink = null);
    },
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "event|listen") return 1;
      if (cmd === "updater|check")
        return { rid: 4, version: "3.8.0", currentVersion: "3.7.0", date: null, body: "Notes", rawJson: {} };
      if (cmd === "updater|download_and_install") {
        const id = (args as { onEvent: string }).onEvent;
        const send = () => {
          sink?.(DOWNLOAD_EVENT, { id: "someone else", event: "Finished" });
          sink?.(DOWNLOAD_EVENT, { id, event: "Started", data: { contentLength: 10 } });
          sink?.(DOWNLOAD_EVENT, { id, event: "Progress", data: { chunkLength: 10 } });
          sink?.(DOWNLOAD_EVENT, { id, event: "Finished" });
        };
        if (eventsAfterAnswer) setTimeout(send, 20);
        else send();
        return null;
      }
      return null;
    },
  };
  return { transport, calls };
}

describe("updater", () => {
  it.each([
    ["events before the answer", false],
    ["events after the answer", true],
  ])("delivers the call's own events in order (%s)", async (_name, late) => {
    const core = fakeCore(late);
    setTransport(core.transport);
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
    const calls: string[] = [];
    setTransport({
      kind: "http",
      subscribe: async () => () => undefined,
      invoke: async (cmd) => {
        calls.push(cmd);
        if (cmd === "updater|check")
          return answerRelease ? { rid: 1, version: "3.8.0", currentVersion: "3.7.0", date: null, body: null, rawJson: {} } : null;
        if (cmd === "event|listen") return 1;
        if (cmd === "event|unlisten") return null;
        throw new Error("Update refused: the release carries no signature");
      },
    });
    expect(await check()).toBeNull();
    answerRelease = true;
    const update = await check();
    await expect(update!.downloadAndInstall()).rejects.toThrow("Update refused: the release carries no signature");
    expect(calls.at(-1)).toBe("event|unlisten");
  });
});
