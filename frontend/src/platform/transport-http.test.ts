// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { httpTransport } from "./transport-http";

const encoder = new TextEncoder();

// A response whose body is the given frames; it ends after them unless told to stay open.
function stream(frames: string[], stayOpen = false): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const frame of frames) controller.enqueue(encoder.encode(frame));
      if (!stayOpen) controller.close();
    },
  });
  return new Response(body, { status: 200 });
}

const frame = (n: number) => `event: tick\ndata: ${n}\n\n`;

afterEach(() => vi.unstubAllGlobals());

describe("the test host's event stream", () => {
  it("is opened again when the host ends it, events flow on, and each reopening tells the page events were lost", async () => {
    const answers: Array<() => Response | Promise<Response>> = [
      () => stream([": ready\n\n", frame(1), frame(2)]), // ended by the host, as one that fell behind
      () => stream([": ready\n\n", frame(3)]),
      () => stream([": ready\n\n", frame(4)], true),
    ];
    const fetched = vi.fn(async () => answers.shift()!());
    vi.stubGlobal("fetch", fetched);
    vi.stubGlobal("location", { href: "http://host/" });
    const seen: unknown[] = [];
    const stop = await httpTransport("t", "http://host").subscribe((event, payload) => seen.push(event === "tick" ? payload : event));
    const lost = "app://events-lost";
    await vi.waitFor(() => expect(seen).toEqual([1, 2, lost, 3, lost, 4]), { timeout: 20000 });
    expect(fetched).toHaveBeenCalledTimes(3);
    stop();
  });

  // [what the host does after the first stream: the fetches it answers in all]
  it.each([
    ["the host is gone: one attempt to reopen", "gone", 2],
    ["the page stopped the stream: none", "stopped", 1],
  ])("stays closed once %s", async (_name, how, fetches) => {
    vi.useFakeTimers();
    try {
      let first = true;
      const fetched = vi.fn(async (_url: string, init?: { signal?: AbortSignal }) => {
        if (!first) throw new TypeError("connection refused");
        first = false;
        if (how === "gone") return stream([": ready\n\n", frame(1)]);
        // Open until the page aborts it.
        const body = new ReadableStream<Uint8Array>({
          start(controller) {
            controller.enqueue(encoder.encode(": ready\n\n"));
            init?.signal?.addEventListener("abort", () => controller.error(new Error("aborted")));
          },
        });
        return new Response(body, { status: 200 });
      });
      vi.stubGlobal("fetch", fetched);
      vi.stubGlobal("location", { href: "http://host/" });
      const stop = await httpTransport("t", "http://host").subscribe(() => {});
      if (how === "stopped") stop();
      await vi.advanceTimersByTimeAsync(5000);
      expect(fetched).toHaveBeenCalledTimes(fetches);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
