// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { decodeEvent, readEventStream, type StreamEvent } from "./event-stream";

const encoder = new TextEncoder();

// A response whose body arrives in the given pieces, one read each.
function streamOf(status: number, pieces: string[]): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(encoder.encode(piece));
      controller.close();
    },
  });
  return new Response(status === 200 ? body : null, { status });
}

async function read(response: Response) {
  vi.stubGlobal("fetch", vi.fn(async () => response));
  const opened: number[] = [];
  const reads: StreamEvent[][] = [];
  const transfers: ArrayBuffer[][] = [];
  let closed = false;
  await readEventStream("http://host/__bridge/events?token=t", {
    onOpen: (status) => opened.push(status),
    onEvents: (events, buffers) => {
      reads.push(events);
      transfers.push(buffers);
    },
    onClosed: () => (closed = true),
  });
  return { opened, reads, transfers, closed };
}

afterEach(() => vi.unstubAllGlobals());

describe("decodeEvent", () => {
  it("turns output chunks into bytes and leaves every other payload as its JSON says", () => {
    const output = decodeEvent("process-output", JSON.stringify({ id: "p", data: "AAEC/w==", offset: 7 }));
    expect(output.payload).toEqual({ id: "p", data: new Uint8Array([0, 1, 2, 255]), offset: 7 });
    expect(output.buffers).toEqual([((output.payload as { data: Uint8Array }).data).buffer]);
    const cases: Array<[string, string, unknown]> = [
      ["process-state", '{"id":"p","data":"AAEC"}', { id: "p", data: "AAEC" }],
      ["process-output", '{"id":"p","data":"not base64!","offset":0}', { id: "p", data: "not base64!", offset: 0 }],
      ["process-output", "null", null],
      ["message", "plain text", "plain text"],
    ];
    for (const [event, data, payload] of cases) {
      expect(decodeEvent(event, data), `${event} ${data}`).toEqual({ payload, buffers: [] });
    }
  });
});

describe("readEventStream", () => {
  it("opens before the first event and hands over each read's events with their buffers", async () => {
    const chunk = (offset: number, data: string) => `event: process-output\ndata: {"id":"p","data":"${data}","offset":${offset}}\n\n`;
    const whole = chunk(0, "aGVsbG8=") + 'event: process-state\ndata: {"id":"p"}\n\n' + chunk(5, "IHdvcmxk");
    // Cut inside the first event and between the second and third.
    const cut = whole.indexOf("offset");
    const third = whole.lastIndexOf("event:");
    const { opened, reads, transfers, closed } = await read(streamOf(200, [whole.slice(0, cut), whole.slice(cut, third), whole.slice(third)]));
    expect(opened).toEqual([200]);
    expect(reads.map((events) => events.map((e) => e.event))).toEqual([["process-output", "process-state"], ["process-output"]]);
    const text = reads.flat().filter((e) => e.event === "process-output").map((e) => new TextDecoder().decode((e.payload as { data: Uint8Array }).data));
    expect(text.join("")).toBe("hello world");
    expect(transfers.map((buffers) => buffers.length)).toEqual([1, 1]);
    expect(closed).toBe(true);
  });

  it("reports a refused stream by its status and reads nothing", async () => {
    const { opened, reads, closed } = await read(streamOf(403, []));
    expect(opened).toEqual([403]);
    expect(reads).toEqual([]);
    expect(closed).toBe(false);
  });
});
