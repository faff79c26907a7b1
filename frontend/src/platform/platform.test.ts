// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { BridgeError, EVENTS_LOST, app, invoke, listen, onEventsLost, opener, setTransport, type EventSink, type Transport } from "./index";
import { SseParser } from "./sse";
import { tokenFromLocation, windowFromLocation } from "./transport-http";

// A transport that records calls and lets the test emit events.
function fakeTransport(answer: (cmd: string, args: unknown) => unknown) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  let sink: EventSink | null = null;
  const transport: Transport = {
    kind: "http",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    subscribe: async (s) => {
      sink = s;
      return () => (sink = null);
    },
  };
  return { transport, calls, emit: (event: string, payload: unknown) => sink?.(event, payload) };
}

afterEach(() => setTransport(null));

describe("invoke", () => {
  it("passes command and arguments and rejects with the core's exact text", async () => {
    const fake = fakeTransport((cmd) => {
      if (cmd === "app|name") return "Corvexa";
      throw new BridgeError(`Command ${cmd} not found`);
    });
    setTransport(fake.transport);
    await expect(app.getName()).resolves.toBe("Corvexa");
    const err = await invoke("nope").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect(String(err)).toBe("Command nope not found");
    await opener.openUrl("https://example.com").catch(() => undefined);
    expect(fake.calls.at(-1)).toEqual({ cmd: "opener|open_url", args: { url: "https://example.com" } });
  });

  it("turns transport failures that are not bridge errors into bridge errors", async () => {
    setTransport({
      kind: "http",
      invoke: () => Promise.reject(new TypeError("network down")),
      subscribe: async () => () => undefined,
    });
    const err = await invoke("x").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
  });
});

describe("listen", () => {
  it("registers with the core, delivers only its event in order, and unlistens", async () => {
    let nextId = 1;
    const fake = fakeTransport((cmd) => (cmd === "event|listen" ? nextId++ : null));
    setTransport(fake.transport);
    const got: unknown[] = [];
    const stop = await listen<number>("tick", (n) => got.push(n));
    expect(fake.calls[0]).toEqual({ cmd: "event|listen", args: { event: "tick" } });
    for (let i = 0; i < 5; i++) fake.emit("tick", i);
    fake.emit("other", "x");
    stop();
    stop();
    fake.emit("tick", 99);
    expect(got).toEqual([0, 1, 2, 3, 4]);
    expect(fake.calls.filter((c) => c.cmd === "event|unlisten")).toEqual([
      { cmd: "event|unlisten", args: { event: "tick", id: 1 } },
    ]);
  });

  it("keeps other listeners going when one throws", async () => {
    const fake = fakeTransport(() => 1);
    setTransport(fake.transport);
    const got: unknown[] = [];
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", (p) => got.push(p));
    const original = console.error;
    console.error = () => undefined;
    fake.emit("e", 1);
    console.error = original;
    expect(got).toEqual([1]);
  });
});

describe("onEventsLost", () => {
  it.each([
    ["the window lost one of them", { count: 3, events: { "process-state": 2, "webhook-request": 1 } }, 1],
    ["the window lost only others", { count: 4, events: { "process-output": 4 } }, 0],
    ["the test host's stream was opened again (names nothing)", {}, 1],
    ["a payload of null", null, 1],
  ])("tells the view when %s", async (_, payload, told) => {
    const fake = fakeTransport(() => 1);
    setTransport(fake.transport);
    let count = 0;
    await onEventsLost(["process-state", "sessions-changed"], () => count++);
    fake.emit(EVENTS_LOST, payload);
    expect(count).toBe(told);
  });
});

describe("SseParser", () => {
  it("splits blocks across chunks, joins data lines and skips comments", () => {
    const out: Array<[string, string]> = [];
    const p = new SseParser((e, d) => out.push([e, d]));
    p.push(": ready\n\nevent: a\nda");
    p.push('ta: {"x":1}\n\nevent: b\r\ndata: 1\r\ndata: 2\r\n\r\ndata: plain\n\n');
    p.push("event: c\ndata: 3");
    expect(out).toEqual([
      ["a", '{"x":1}'],
      ["b", "1\n2"],
      ["message", "plain"],
    ]);
    p.push("\n\n");
    expect(out.at(-1)).toEqual(["c", "3"]);
  });

  it("gives the same events wherever the chunks are cut, a blank line included", () => {
    const stream = 'event: a\ndata: {"x":1}\n\nevent: b\r\ndata: 1\r\n\r\ndata: long ' + "y".repeat(40) + "\n\nevent: c\ndata: 3\n\n";
    const whole: Array<[string, string]> = [];
    new SseParser((e, d) => whole.push([e, d])).push(stream);
    expect(whole.map(([e]) => e)).toEqual(["a", "b", "message", "c"]);
    for (const size of [1, 2, 3, 5, 7]) {
      const out: Array<[string, string]> = [];
      const p = new SseParser((e, d) => out.push([e, d]));
      for (let at = 0; at < stream.length; at += size) p.push(stream.slice(at, at + size));
      expect(out, `chunks of ${size}`).toEqual(whole);
    }
  });
});

describe("tokenFromLocation", () => {
  it("reads the token query parameter", () => {
    expect(tokenFromLocation({ search: "?token=abc&x=1" })).toBe("abc");
    expect(tokenFromLocation({ search: "?token=" })).toBeNull();
    expect(tokenFromLocation({ search: "" })).toBeNull();
  });

  it("names the calling window from the page address", () => {
    expect(windowFromLocation({ search: "?token=t" })).toBe("main");
    expect(windowFromLocation({ search: "?window=update&version=3.8.0&token=t" })).toBe("update");
  });
});
