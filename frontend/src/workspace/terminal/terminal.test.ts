// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cleanCopiedText, shouldOpenLink } from "./copyText";
import { OutputJoin } from "./join";
import { inputQueue } from "./api";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (chunks: (Uint8Array | null)[]) => chunks.map((c) => (c ? new TextDecoder().decode(c) : "")).join("");

describe("OutputJoin", () => {
  // The stream is "abcdefghij"; the snapshot holds up to offset 6 ("abcdef").
  it.each([
    ["queued before, wholly inside the snapshot", [[2, "cd"]], [], "ef|"],
    ["queued, straddling the end", [[4, "efgh"]], [], "ef|gh"],
    ["queued, after the end", [[6, "gh"], [8, "ij"]], [], "ef|ghij"],
    ["live after the snapshot", [], [[6, "ghij"]], "ef|ghij"],
    ["live, straddling", [], [[5, "fgh"], [8, "ij"]], "ef|ghij"],
    ["live duplicate of the snapshot", [[0, "abc"]], [[3, "def"], [6, "g"]], "ef|g"],
  ] as const)("%s", (_, queued, live, expected) => {
    const join = new OutputJoin();
    for (const [offset, chunk] of queued) expect(join.push(offset, bytes(chunk))).toBeNull();
    const settled = text(join.settle(6));
    const after = text(live.map(([offset, chunk]) => join.push(offset, bytes(chunk))));
    expect(`ef|${settled}${after}`).toBe(expected);
  });

  it("shows everything when the snapshot failed (end 0)", () => {
    const join = new OutputJoin();
    join.push(0, bytes("ab"));
    expect(text(join.settle(0))).toBe("ab");
    expect(text([join.push(2, bytes("c"))])).toBe("c");
  });
});

describe("copy cleaning", () => {
  it.each([
    ["line endings and trailing blanks", "  a  \r\n    b\t\r  c", false, "a\n  b\nc"],
    ["blank edges", "\n\n   x\n   y\n\n", false, "x\ny"],
    ["agent bullet on the first line", "⏺ Done\n    one\n      two", false, "⏺ Done\none\n  two"],
    ["selection starting mid-row", "tail\n    one\n    two", true, "tail\none\ntwo"],
    ["short line loses only what it has", "    a\n\n  b", false, "  a\n\nb"],
    ["empty", " \n\t\n", false, ""],
  ])("%s", (_, input, midRow, expected) => {
    expect(cleanCopiedText(input, midRow)).toBe(expected);
  });

  it.each([
    ["https://example.test/x", "Ctrl", false, true],
    ["http://localhost:3000", "Ctrl", false, true],
    ["https://example.test/x", "no modifier", false, false],
    ["file:///etc/passwd", "Ctrl", false, false],
    ["javascript:alert(1)", "Ctrl", false, false],
    ["https://example.test/x", "Ctrl", true, false],
    ["https://example.test/x", "Meta", true, true],
  ])("link %s with %s (mac %s) opens: %s", (uri, held, mac, expected) => {
    expect(shouldOpenLink(uri, { ctrlKey: held === "Ctrl", metaKey: held === "Meta" }, mac)).toBe(expected);
  });
});

describe("inputQueue", () => {
  it("sends one write at a time, joining what was typed meanwhile, and reports each outcome", async () => {
    const sent: string[] = [];
    const finish: (() => void)[] = [];
    const fail: ((e: Error) => void)[] = [];
    const send = inputQueue(
      (id, data) =>
        new Promise<void>((resolve, reject) => {
          sent.push(`${id}:${data}`);
          finish.push(resolve);
          fail.push(reject);
        }),
    );
    const outcomes: string[] = [];
    const track = (p: Promise<void>, name: string) => p.then(() => outcomes.push(`${name} ok`), (e) => outcomes.push(`${name} ${e.message}`));
    track(send("a", "s"), "s");
    track(send("a", "t"), "t");
    track(send("a", "t"), "t2");
    track(send("b", "x"), "x");
    expect(sent).toEqual(["a:s"]);
    finish[0]();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["a:s", "a:tt"]);
    fail[1](new Error("gone"));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["a:s", "a:tt", "b:x"]);
    finish[2]();
    await new Promise((r) => setTimeout(r, 0));
    expect(outcomes).toEqual(["s ok", "t gone", "t2 gone", "x ok"]);
  });
});
