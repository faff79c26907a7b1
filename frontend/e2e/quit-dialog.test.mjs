// engines: chromium webkitgtk
// Closing the main window while a process runs: the core keeps the window open and the page asks;
// Cancel keeps everything running, "Quit and stop all" ends the application with code 0.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { eventually, onlyIn, startDriver } from "./driver.mjs";
import { assertRingsRoundDialog, focusedRing } from "./focus-ring.mjs";

let app;
before(async () => {
  app = await startDriver();
});
after(() => app?.close());

const dialogText = () => app.page.getByTestId("quit-dialog");

test("the quit dialog rings the control that has the focus, from Cancel on and round with Tab, after a click in the page", async () => {
  const spawned = await app.invoke("process_spawn", {
    options: { id: "e2e-ring-sleeper", projectId: "p1", kind: "command", name: "ring sleeper", command: "/bin/sleep", args: ["30"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  await app.page.getByTestId("home-page").waitFor();
  // A pointer press first: the engine then draws no ring for focus moved by script on its own.
  await app.page.getByTestId("home-page").click({ position: { x: 5, y: 5 } });
  await app.requestClose();
  await app.page.getByText("Quit Corvexa?").waitFor();
  await eventually(async () => {
    const focused = await focusedRing(app.page);
    assert.equal(focused.control, "Cancel");
    assert.notEqual(focused.ring, "none", "Cancel shows a focus ring");
  }, "Cancel focused and ringed");
  const reached = await assertRingsRoundDialog(app.page, "the quit dialog");
  assert.ok(reached.some((control) => control.control === "Quit and stop all"), JSON.stringify(reached));
  await app.page.getByRole("button", { name: "Cancel" }).click();
  await app.page.getByText("Quit Corvexa?").waitFor({ state: "detached" });
  assert.deepEqual(await app.invoke("process_stop", { id: "e2e-ring-sleeper", force: true }), { ok: null });
  await eventually(async () => {
    const listed = await app.invoke("process_list", {});
    assert.ok(!listed.ok.some((p) => p.id === "e2e-ring-sleeper" && p.lifecycleState === "running"), "the command stopped");
  }, "the ring test's command stopped");
});

// The quit's end is the test host's exit code; the real window's session ends with its process.
const exitReadable = onlyIn("chromium", "the quit is read as the test host's exit code");

test("a close with a running command asks, Cancel keeps it running, and confirming quits", exitReadable, async () => {
  const spawned = await app.invoke("process_spawn", {
    options: { id: "e2e-sleeper", projectId: "p1", kind: "command", name: "sleeper", command: "/bin/sleep", args: ["30"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  await app.page.getByTestId("home-page").waitFor();

  await app.requestClose();
  await app.page.getByText("Quit Corvexa?").waitFor();
  await eventually(async () => {
    const text = await dialogText().innerText();
    assert.match(text, /Quitting will stop 1 command still running in your projects — it will be force-stopped and any unsaved output will be lost\./);
    assert.match(text, /sleeper\s+COMMAND/i);
  }, "the dialog naming the running command");

  await app.page.getByRole("button", { name: "Cancel" }).click();
  await app.page.getByText("Quit Corvexa?").waitFor({ state: "detached" });
  await eventually(async () => {
    const listed = await app.invoke("process_list", {});
    assert.ok(listed.ok.some((p) => p.id === "e2e-sleeper" && p.lifecycleState === "running"), "the command still runs");
  }, "the command still running after Cancel");

  // Closing again asks again.
  await app.requestClose();
  await app.page.getByText("Quit Corvexa?").waitFor();
  const exited = new Promise((resolve) => app.app.host.process.once("exit", (code) => resolve(code)));
  await app.page.getByRole("button", { name: "Quit and stop all" }).click();
  assert.equal(await exited, 0);
});
