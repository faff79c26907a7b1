// Permission sets per window: the page of the update window gets the update set, the main page the
// main set, and a page claiming a window that is not open gets nothing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { eventually, startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.close());

const notAllowed = (key, window) => ({ err: `${key} not allowed on window "${window}"` });

test("the main page may drag, badge and use the clipboard, but not close itself", async () => {
  assert.deepEqual(await app.invoke("window|start_dragging"), { ok: null });
  assert.deepEqual(await app.invoke("window|set_badge_count", { count: 2 }), { ok: null });
  assert.deepEqual(await app.invoke("clipboard|write_text", { text: "copied" }), { ok: null });
  assert.deepEqual(await app.invoke("clipboard|read_text"), { ok: "copied" });
  assert.deepEqual(await app.invoke("window|close"), notAllowed("window|close", "main"));
  assert.deepEqual(await app.invoke("process|exit"), { err: "process|exit not allowed: no such framework command" });
});

test("a page claiming a window that is not open is refused", async () => {
  const stray = await app.openPage("/?window=update&version=3.8.0");
  try {
    assert.deepEqual(await stray.invoke("app|name"), { err: "no window update" });
  } finally {
    await stray.page.close();
  }
});

test("the update window's page gets the update set only", async () => {
  assert.deepEqual(await app.invoke("open_update_window", { version: "3.8.0" }), { ok: null });
  const opened = await eventually(async () => {
    const opened = (await app.bridge.invoke("testhost:windows")).ok.opened.find((w) => w.label === "update");
    assert.ok(opened, "the update window was opened");
    assert.match(opened.page, /window=update/);
    return opened;
  }, "the update window open");

  const update = await app.openPage(opened.page);
  try {
    for (const key of ["clipboard|read_text", "clipboard|write_text", "dialog|open", "notification|notify",
                       "opener|open_url", "window|start_dragging", "window|set_badge_count", "window|set_overlay_icon"]) {
      assert.deepEqual(await update.invoke(key, { url: "https://example.com", text: "x" }), notAllowed(key, "update"), key);
    }
    assert.deepEqual(await update.invoke("app|version"), { ok: "3.7.0" });
    assert.deepEqual(await update.invoke("process|restart"), { ok: null });
    // Closing its own window is allowed, and closes only that window.
    assert.deepEqual(await update.invoke("window|close"), { ok: null });
    const after = (await app.bridge.invoke("testhost:windows")).ok;
    assert.deepEqual(after.labels, ["main"]);
    const calls = (await app.bridge.invoke("testhost:calls")).ok;
    assert.ok(calls.some((c) => c.cmd === "process|restart" && c.window === "update"));
  } finally {
    await update.page.close();
  }
});

test("dialogs answer from the test's queue, in order, then as cancelled", async () => {
  assert.deepEqual(await app.bridge.invoke("testhost:dialog_answers", { answers: ["/tmp/a", ["/tmp/b", "/tmp/c"], "Cancel"] }), {
    ok: 3,
  });
  assert.deepEqual(await app.invoke("dialog|open", { options: { directory: true } }), { ok: "/tmp/a" });
  assert.deepEqual(await app.invoke("dialog|open", { options: { multiple: true } }), { ok: ["/tmp/b", "/tmp/c"] });
  assert.deepEqual(await app.invoke("dialog|message", { message: "Sure?", buttons: "OkCancel" }), { ok: "Cancel" });
  assert.deepEqual(await app.invoke("dialog|save", {}), { ok: null });
  assert.deepEqual(await app.invoke("dialog|message", { message: "Done" }), { ok: "Ok" });
  const calls = (await app.bridge.invoke("testhost:calls")).ok.filter((c) => c.cmd.startsWith("dialog|"));
  assert.deepEqual(calls[0], { cmd: "dialog|open", args: { options: { directory: true } }, window: "main" });
});
