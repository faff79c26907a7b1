// The real window under WebDriver: a tool page's round trip, a native dialog answered by the test
// hooks, calls and answers too large for a script message (a 10 MB jq document against the jq
// command line's answer), and the bridge out of reach of a frame
// of another origin and of a page script that asks the scheme itself.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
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

// Calls through the window's bridge from the page, with the document made in the page and only a
// summary coming back: each answer is compared in the page with the pretty form it must be.
function pageCall(program, records) {
  return app.session.executeAsync(
    `const [program, records, done] = arguments;
     const pair = '{"id":1,"name":"user 1","tags":["a","b","c"],"score":1.5,"active":true},' +
       '{"id":2,"name":"user 2","tags":["a","b","c"],"score":2.5,"active":false}';
     const input = records ? "[" + (pair + ",").repeat(records - 1) + pair + "]" : "null";
     const id = 2e9 + Math.floor(Math.random() * 1e6);
     const answer = (event) => {
       let reply;
       try { reply = JSON.parse(event.detail); } catch { return; }
       if (reply.id !== id) return;
       document.removeEventListener("corvexa:reply", answer);
       if ("err" in reply) return done({ err: reply.err });
       const expected = records
         ? JSON.stringify(JSON.parse(input), null, 2)
         : JSON.stringify(Array.from({ length: 200000 }, (_, i) => String(i)), null, 2);
       done({ size: input.length, outputs: reply.ok.length, length: reply.ok[0].length, same: reply.ok[0] === expected });
     };
     document.addEventListener("corvexa:reply", answer);
     document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd: "jq_eval", args: { program, input } }) }));`,
    [program, records],
  );
}

test("a call and an answer larger than a script message carries go through the window's bridge whole", async () => {
  // About 2.8 MB of records in, their pretty form (about 5 MB) out.
  const large = await pageCall(".", 20000);
  assert.equal(large.err, undefined);
  assert.ok(large.size > 2_000_000, `a document of ${large.size} bytes`);
  assert.deepEqual({ outputs: large.outputs, same: large.same }, { outputs: 1, same: true });
  // A small call whose answer (about 2.6 MB) is larger than a script message carries.
  const answer = await pageCall("[range(200000) | tostring]", 0);
  assert.equal(answer.err, undefined);
  assert.deepEqual({ outputs: answer.outputs, same: answer.same }, { outputs: 1, same: true });
  assert.ok(answer.length > 2_000_000, `an answer of ${answer.length} bytes`);
});

test("a 10 MB jq call goes through the window's bridge whole and answers what the jq command line answers", async () => {
  // Quotes, backslashes, control characters, non-Latin letters and a pair of surrogates: the text
  // goes after the call's head unescaped, as the page's transport writes it (callText).
  const unit = JSON.stringify({ id: 1, name: 'a "quoted" \\ back\nslash\tand é 😀 ☃', tags: ["x", "y"], score: 1.5, nested: { ok: true } });
  const count = Math.ceil(10e6 / (unit.length + 1));
  const input = `[${`${unit},`.repeat(count - 1)}${unit}]`;
  const dir = await mkdtemp(join(tmpdir(), "corvexa-window-jq-"));
  let expected;
  try {
    await writeFile(join(dir, "document.json"), input);
    const cli = spawnSync("jq", [".", join(dir, "document.json")], { encoding: "utf8", maxBuffer: 1 << 30 });
    assert.equal(cli.status, 0, cli.stderr);
    const pretty = cli.stdout.replace(/\n$/, "");
    expected = { outputs: 1, length: pretty.length, digest: createHash("sha256").update(pretty).digest("hex") };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
  await app.session.execute(
    `const [unit, count] = arguments;
     const input = "[" + (unit + ",").repeat(count - 1) + unit + "]";
     const id = 3e9;
     window.__largeCall = null;
     const answer = async (event) => {
       const reply = JSON.parse(event.detail);
       if (reply.id !== id) return;
       document.removeEventListener("corvexa:reply", answer);
       if ("err" in reply) return (window.__largeCall = { err: reply.err });
       const bytes = new TextEncoder().encode(reply.ok[0]);
       const digest = [...new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
       window.__largeCall = { outputs: reply.ok.length, length: reply.ok[0].length, digest };
     };
     document.addEventListener("corvexa:reply", answer);
     const detail = '{"id":' + id + ',"raw":"input","cmd":"jq_eval","args":{"program":"."}}\\n' + input;
     document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail }));`,
    [unit, count],
  );
  assert.ok(input.length > 10e6, `a document of ${input.length} characters`);
  await eventually(
    async () => assert.deepEqual(await app.session.execute("return window.__largeCall"), expected),
    "the page's digest of the answer, the jq command line's",
  );
});

test("the scheme's bridge answers no request a page script makes itself", async () => {
  // The page's own world has the page's origin but not the private world's secret.
  const seen = await app.session.executeAsync(
    `const done = arguments[0];
     const ask = (path, init = {}) => fetch("corvexa://localhost/__bridge/" + path, { cache: "no-store", ...init })
       .then(async (response) => response.status + " " + (await response.text()), (error) => "failed " + error.name);
     const call = JSON.stringify({ id: 1, cmd: "app|name", args: {} });
     Promise.all([
       ask("call", { method: "POST", body: call }),
       ask("call", { method: "POST", body: call, headers: { "X-Corvexa-Bridge": "guessed" } }),
       ask("answer/1"),
     ]).then(done);`,
  );
  const refused = "403 calls are accepted only from the application's own pages";
  assert.deepEqual(seen, [refused, refused, refused]);
  // The bridge itself still answers.
  assert.deepEqual(await app.invoke("app|name"), { ok: "Corvexa" });
});
