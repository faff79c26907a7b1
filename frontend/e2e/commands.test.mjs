// Application commands through the real page and the test host: every command registered so far
// answers with its JSON or its error text. A module that registers commands adds its rows to `rows`.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, stat } from "node:fs/promises";
import { dirname, join } from "node:path";
import { eventually, startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.close());

const invalidArgs = (key, cmd, reason) => ({ err: `invalid args \`${key}\` for command \`${cmd}\`: ${reason}` });
const missing = (key, cmd) => invalidArgs(key, cmd, `command ${cmd} missing required key ${key}`);

const rows = [
  ["show_notification", "answers at once", { title: "Agent waiting", body: "Session 1", target: " s-1 " }, { ok: { clickEvents: true } }],
  ["show_notification", "null target is none", { title: "t", body: "b", target: null }, { ok: { clickEvents: true } }],
  ["show_notification", "body is required", { title: "t" }, missing("body", "show_notification")],
  ["show_notification", "title must be text", { title: 1, body: "b" },
    invalidArgs("title", "show_notification", "invalid type: integer `1`, expected a string")],
  ["open_update_window", "refuses a bad version", { version: "1.2 3" }, { err: 'invalid version: "1.2 3"' }],
  ["open_update_window", "version is required", {}, missing("version", "open_update_window")],
  ["open_update_window", "opens the window", { version: "1.2.3-beta+build.7" }, { ok: null }],
  ["open_update_window", "a second call only raises it", { version: "not valid" }, { ok: null }],
  ["session_list", "nothing stored", { projectId: null }, { ok: [] }],
  ["session_create", "commands are not sessions", { projectId: "p", kind: "command", agentToolId: null },
    { err: "Commands are not sessions" }],
  ["session_create", "an agent needs a tool", { projectId: "p", kind: "agent", agentToolId: null }, { err: "Choose an agent tool" }],
  ["session_start", "unknown session", { sessionId: "s" }, { err: "No session 's'" }],
  ["session_stop", "force may be left out", { sessionId: "s" }, { err: "No process 's'" }],
  ["session_restart", "unknown session", { sessionId: "s" }, { err: "No session 's'" }],
  ["session_remove", "unknown session", { sessionId: "s" }, { err: "No session 's'" }],
  ["project_remove", "unknown project", { projectId: "x" }, { err: "No project 'x'" }],
  ["JQ_EVAL", "names match exactly", {}, { err: "Command JQ_EVAL not found" }],
];

for (const [cmd, name, args, expected] of rows) {
  test(`${cmd}: ${name}`, async () => {
    assert.deepEqual(await app.invoke(cmd, args), expected);
  });
}

test("one update window, on the page of its version", async () => {
  await eventually(async () => {
    const opened = (await app.bridge.invoke("testhost:windows")).ok.opened.filter((w) => w.label === "update");
    assert.equal(opened.length, 1);
    assert.equal(opened[0].page, "/index.html?window=update&version=1.2.3-beta%2Bbuild.7");
  }, "one update window on its version's page");
});

test("setup wrote the toast identity", async () => {
  const icon = await stat(join(app.host.dataDir, "notification-icon.png"));
  assert.ok(icon.size > 0);
  const entry = await readFile(join(dirname(app.host.dataDir), "applications", "com.corvexa.app.desktop"), "utf8");
  assert.match(entry, /^\[Desktop Entry\]\n/);
  assert.match(entry, /\nNoDisplay=true\n/);
});
