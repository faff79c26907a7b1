// The real window under WebDriver: a tool page's round trip, a native dialog answered by the test
// hooks, and the bridge out of reach of a frame of another origin.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startWindow, eventually } from "./harness.mjs";

let app;
let answer;
before(async () => {
  answer = "chosen.txt";
  app = await startWindow({ dialog: answer });
});
after(() => app?.close());

test("a tool page round trip: typed input, a click and the output in the engine users run", async () => {
  await app.open("/base64-converter", "base64-converter");
  const input = await app.element("textarea[aria-label='Input Text:']");
  await app.session.type(input, "é ok");
  await app.session.click(await app.button("Encode to Base64"));
  const output = await app.element("textarea[aria-label='Output:']");
  await eventually(async () => assert.equal(await app.session.property(output, "value"), "w6kgb2s="), "the encoded output");
});

test("a native dialog the page asks for is answered by the test hooks", async () => {
  const answered = await app.invoke("dialog|save", { options: { defaultPath: "out.txt", title: "Save" } });
  assert.deepEqual(answered, { ok: answer });
  await eventually(async () => (await app.log()).split("\n").includes("dialog save"), "the save dialog in the test log");
});

test("a frame of another origin cannot reach the bridge; the top frame can", async () => {
  // The top frame's bridge answers.
  assert.deepEqual(await app.invoke("app|name"), { ok: "Corvexa" });

  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<!doctype html><title>outside</title><p id=outside>outside page</p>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const outside = `http://127.0.0.1:${server.address().port}/`;
  try {
    await app.session.execute(
      `const frame = document.createElement("iframe");
       frame.id = "outside-frame";
       frame.src = arguments[0];
       document.body.appendChild(frame);`,
      [outside],
    );
    const frame = await app.element("#outside-frame");
    await app.session.frame(frame);
    await eventually(
      async () => assert.equal(await app.session.execute("return document.getElementById('outside')?.textContent ?? ''"), "outside page"),
      "the outside page in its frame",
    );
    // The frame's own document has no bridge: the probe, answered at once in the top frame, goes
    // unanswered, no handler of the bridge's is visible, and the top document is out of reach.
    const seen = await app.session.execute(
      `let present = false;
       document.addEventListener("corvexa:present", () => { present = true; });
       document.dispatchEvent(new CustomEvent("corvexa:probe"));
       let top = "reachable";
       try { window.top.document.dispatchEvent(new CustomEvent("corvexa:probe")); } catch (error) { top = error.name; }
       window.__replies = [];
       document.addEventListener("corvexa:reply", (event) => window.__replies.push(event.detail));
       document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id: 7, cmd: "app|name", args: {} }) }));
       return { present, handler: typeof window.webkit?.messageHandlers?.corvexa, top, origin: location.origin };`,
    );
    assert.deepEqual(seen, { present: false, handler: "undefined", top: "SecurityError", origin: outside.slice(0, -1) });
    await app.session.frame(null);
    // A call of the top frame made after the frame's is answered; the frame's never is.
    assert.deepEqual(await app.invoke("app|name"), { ok: "Corvexa" });
    await app.session.frame(await app.element("#outside-frame"));
    assert.deepEqual(await app.session.execute("return window.__replies"), []);
    await app.session.frame(null);
  } finally {
    await app.session.frame(null).catch(() => undefined);
    server.close();
  }
});
