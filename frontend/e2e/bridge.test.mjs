// The command bridge under the test host: the page loads and talks to the core, refusals are exact,
// events keep their order, and nothing outside the application's own top frame reaches the bridge.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { eventually, startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  const result = await app?.close();
  assert.deepEqual(result, { code: 0, signal: null }, "the test host ends cleanly on SIGTERM");
});

test("the page loads from the test host and reads the product through the bridge", async () => {
  await eventually(async () => assert.ok((await app.page.locator("#root").innerHTML()).length > 0, "the page rendered into #root"), "the page rendered");
  assert.deepEqual(await app.invoke("app|name"), { ok: "Corvexa" });
  assert.deepEqual(await app.invoke("app|version"), { ok: "3.7.0" });
  assert.deepEqual(app.pageErrors, []);
});

test("an unknown command answers Command nope not found", async () => {
  assert.deepEqual(await app.invoke("nope"), { err: "Command nope not found" });
  assert.deepEqual(await app.bridge.invoke("nope"), { err: "Command nope not found" });
});

test("a framework command outside the window's permission set is refused", async () => {
  assert.deepEqual(await app.invoke("window|close"), { err: 'window|close not allowed on window "main"' });
  const fromUpdate = await app.bridge.invoke("window|close", {}, { window: "nope" });
  assert.match(fromUpdate.err, /no window nope/);
  assert.deepEqual(await app.invoke("opener|open_url", { url: "file:///etc/passwd" }), {
    err: "opener|open_url not allowed: file:///etc/passwd is outside the URL scope",
  });
  assert.deepEqual(await app.invoke("opener|open_url", { url: "mailto:someone@example.com" }), { ok: null });
  // The page stays usable after a refusal.
  assert.deepEqual(await app.invoke("app|identifier"), { ok: "com.corvexa.app" });
});

test("1,000 events emitted from a worker thread arrive in order", async () => {
  const received = await app.page.evaluate(async () => {
    const got = [];
    let done;
    const all = new Promise((r) => (done = r));
    const stop = await window.__corvexaBridge.listen("e2e-tick", (p) => {
      got.push(p.n);
      if (got.length === 1000) done();
    });
    await window.__corvexaBridge.invoke("testhost:emit_events", { event: "e2e-tick", count: 1000 });
    await Promise.race([all, new Promise((r) => setTimeout(r, 60000))]);
    stop();
    return got;
  });
  assert.equal(received.length, 1000);
  assert.deepEqual(received, Array.from({ length: 1000 }, (_, i) => i));
});

test("a page from another origin cannot reach the bridge, even knowing the token", async () => {
  const token = app.host.token;
  const bridge = app.host.origin;
  const attacker = createServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><title>elsewhere</title><iframe id="framed" src="${bridge}/?token=${token}"></iframe>`);
  });
  await new Promise((r) => attacker.listen(0, "127.0.0.1", r));
  const elsewhere = `http://127.0.0.1:${attacker.address().port}`;
  const page = await app.browser.context.newPage();
  try {
    await page.goto(`${elsewhere}/`);
    const outcome = await page.evaluate(
      async ([url, t]) => {
        const tries = {};
        try {
          const r = await fetch(`${url}/__bridge/invoke`, {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Bridge-Token": t },
            body: JSON.stringify({ cmd: "app|name" }),
          });
          tries.invoke = `answered ${r.status}`;
        } catch (e) {
          tries.invoke = `refused: ${e}`;
        }
        try {
          const r = await fetch(`${url}/__bridge/events?token=${t}`);
          tries.events = `answered ${r.status}`;
        } catch (e) {
          tries.events = `refused: ${e}`;
        }
        return tries;
      },
      [bridge, token],
    );
    assert.match(outcome.invoke, /^refused: TypeError/);
    assert.match(outcome.events, /^refused: TypeError/);

    // What the core says to such a caller (the browser hides it from the page).
    const direct = await app.bridge.invoke("app|name", {}, { headers: { Origin: elsewhere } });
    assert.deepEqual(direct, { err: `bridge refused: calls from ${elsewhere} are not accepted` });

    // Our page framed by another origin is not loaded at all.
    const framed = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(framed, "the iframe exists");
    await page.waitForLoadState("load");
    await eventually(async () => {
      assert.ok(!framed.url().startsWith(bridge), `the framed page was refused (${framed.url()})`);
      assert.equal(await framed.evaluate(() => typeof window.__corvexaBridge), "undefined");
    }, "the framed page refused");
  } finally {
    await page.close();
    attacker.closeAllConnections();
    await new Promise((r) => attacker.close(r));
  }
});

test("a sandboxed frame inside the application's own page cannot reach the bridge", async () => {
  const outcome = await app.page.evaluate(async (t) => {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = `<script>
      fetch(${JSON.stringify(location.origin)} + "/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Bridge-Token": ${JSON.stringify(t)} },
        body: JSON.stringify({ cmd: "app|name" }),
      }).then((r) => parent.postMessage("answered " + r.status, "*"),
              (e) => parent.postMessage("refused: " + e, "*"));
    <\/script>`;
    const answer = new Promise((r) => addEventListener("message", (m) => r(m.data), { once: true }));
    document.body.append(frame);
    const result = await answer;
    frame.remove();
    return result;
  }, app.host.token);
  assert.match(outcome, /^refused: TypeError/);
  const direct = await app.bridge.invoke("app|name", {}, { headers: { Origin: "null" } });
  assert.deepEqual(direct, { err: "bridge refused: calls from null are not accepted" });
});
