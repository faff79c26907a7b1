import { describe, expect, it } from "vitest";
import { BridgeError } from "./transport";
import { callText, createWindowTransport, windowBridgePresent } from "./transport-window";

// Plays the private world's part of the contract on a fresh document.
function fakeBridge(answer: (request: { id: number; cmd: string; args: unknown }) => object) {
  const doc = document.implementation.createHTMLDocument("t");
  const send = (type: string, detail: string) => doc.dispatchEvent(new CustomEvent(type, { detail }));
  doc.addEventListener("corvexa:probe", () => send("corvexa:present", "1"));
  doc.addEventListener("corvexa:invoke", (event) => {
    const request = JSON.parse((event as CustomEvent).detail);
    // Answers arrive later, like the real bridge's, and may come out of call order.
    setTimeout(() => send("corvexa:reply", JSON.stringify({ id: request.id, ...answer(request) })), request.args?.delay ?? 0);
  });
  return { doc, events: (batch: unknown) => send("corvexa:events", JSON.stringify(batch)) };
}

describe("window transport", () => {
  it("detects the bridge only where its script answers the probe", () => {
    expect(windowBridgePresent(fakeBridge(() => ({})).doc)).toBe(true);
    expect(windowBridgePresent(document.implementation.createHTMLDocument("bare"))).toBe(false);
  });

  it("matches answers to calls by id and turns errors into rejections", async () => {
    const { doc } = fakeBridge((r) => (r.cmd === "nope" ? { err: "Command nope not found" } : { ok: { echo: r.args } }));
    const transport = createWindowTransport(doc);
    const slow = transport.invoke("echo", { delay: 20, n: 1 });
    const fast = transport.invoke("echo", { n: 2 });
    await expect(fast).resolves.toEqual({ echo: { n: 2 } });
    await expect(slow).resolves.toEqual({ echo: { delay: 20, n: 1 } });
    const refused = await transport.invoke("nope", {}).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(BridgeError);
    expect(String(refused)).toBe("Command nope not found");
  });

  it("resolves a call without a value with null", async () => {
    const transport = createWindowTransport(fakeBridge(() => ({})).doc);
    await expect(transport.invoke("app|version", {})).resolves.toBeNull();
  });

  it("sends bytes as base64", async () => {
    let seen: unknown;
    const doc = fakeBridge((r) => ((seen = r), {})).doc;
    await createWindowTransport(doc).invoke("upload", new Uint8Array([0, 255, 65]));
    expect(seen).toMatchObject({ cmd: "upload", bytes: "AP9B" });
  });

  it("writes a long text argument in slices that read back as the whole call", () => {
    // Quotes, a backslash, a control character, a non-Latin letter and a surrogate pair split by a slice's end.
    const long = 'a"b\\c\nd\u0001é😀'.repeat(5);
    const args = { program: ".", input: long, skipped: undefined, count: 3 };
    for (const slice of [4, 7, 1000]) {
      const text = callText(9, "jq_eval", args, slice);
      expect(text.startsWith('{"id":9,')).toBe(true);
      expect(JSON.parse(text)).toEqual({ id: 9, cmd: "jq_eval", args: { program: ".", input: long, count: 3 } });
    }
    // A call without a long text is JSON.stringify's own text.
    expect(callText(9, "jq_eval", args, 1000)).toBe(JSON.stringify({ id: 9, cmd: "jq_eval", args }));
  });

  it("carries a text argument longer than the limit after the head, unescaped", () => {
    const long = 'a"b\\c\nd\u0001é😀'.repeat(5);
    const text = callText(9, "jq_eval", { program: ".", input: long, shorter: "x".repeat(40), skipped: undefined }, 1000, 30);
    const end = text.indexOf("\n");
    const head = text.slice(0, end);
    // The number first and "raw" right after it, where the core looks; the longest text goes apart.
    expect(head.startsWith('{"id":9,"raw":"input",')).toBe(true);
    expect(JSON.parse(head)).toEqual({ id: 9, raw: "input", cmd: "jq_eval", args: { program: ".", shorter: "x".repeat(40) } });
    expect(text.slice(end + 1)).toBe(long);
    // Other long texts still go in slices.
    const sliced = callText(9, "jq_eval", { input: long, other: long.slice(1) }, 4, 30);
    const cut = sliced.indexOf("\n");
    expect(JSON.parse(sliced.slice(0, cut)).args).toEqual({ other: long.slice(1) });
    expect(sliced.slice(cut + 1)).toBe(long);
    // Up to the limit, a call is plain JSON.
    expect(callText(9, "jq_eval", { input: long }, 1000, long.length)).toBe(JSON.stringify({ id: 9, cmd: "jq_eval", args: { input: long } }));
  });

  it("hands every event of a batch to every subscriber in order, until unsubscribed", async () => {
    const bridge = fakeBridge(() => ({}));
    const transport = createWindowTransport(bridge.doc);
    const seen: string[] = [];
    const stop = await transport.subscribe((event, payload) => seen.push(`${event}:${JSON.stringify(payload)}`));
    bridge.events([{ event: "a", payload: 1 }, { event: "b", payload: { x: 2 } }, { bogus: true }]);
    stop();
    bridge.events([{ event: "c", payload: 3 }]);
    expect(seen).toEqual(["a:1", 'b:{"x":2}']);
  });
});
