// Events the page missed while its event stream was down are made up for: the test host ends the
// stream (as it ends one that fell behind), the core's state moves on before the page has a new
// stream, and the page, told that events were lost, shows the new state.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";

let app;
let folder;
before(async () => {
  folder = await mkdtemp(join(tmpdir(), "corvexa-events-lost-"));
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  web: exec sleep 600\n");
  app = await startApp();
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

test("the process list catches up with a stop it did not hear while the event stream was reopened", async () => {
  const project = (await app.bridge.invoke("project_add", { path: folder })).ok;
  const web = project.commands.find((c) => c.name === "web");
  await app.bridge.invoke("command_trust", { projectId: project.id, commandId: web.id });
  await app.bridge.invoke("command_start", { projectId: project.id, commandId: web.id });
  await app.goto(`/projects/${project.id}`);
  const status = app.page.getByTestId(`row-command:${web.id}`).getByTestId("row-status");
  await eventually(async () => assert.equal(await status.textContent(), "RUNNING"), "web running");

  // The page opens its next stream a moment after the host ended the last one; the stop and its
  // events come first.
  assert.deepEqual(await app.bridge.invoke("testhost:end_event_streams"), { ok: null });
  assert.deepEqual(await app.bridge.invoke("command_stop", { commandId: web.id, force: false }), { ok: null });
  await eventually(async () => assert.equal(await status.textContent(), "STOPPED"), "web shown stopped");
});
