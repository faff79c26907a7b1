// A command that prints far faster than the page can draw: the view keeps up through flow control
// and the last screen is exactly the end of what the command printed, with the scroll-back
// continuous up to it.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";
import { assertScreenIsTail, screenLines, terminalLines, waitForLines } from "./terminal.mjs";

const COUNT = 400000; // about 2.7 MB of numbered lines

let app;
let folder;
before(async () => {
  app = await startApp({ path: "/" });
  folder = await mkdtemp(join(tmpdir(), "corvexa-term-load-"));
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

test("a flood of output ends on screen byte for byte, nothing lost", async () => {
  const { page, bridge } = app;
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  flood:\n    command: sh flood.sh\n");
  await writeFile(join(folder, "flood.sh"), `seq 1 ${COUNT}; echo FLOOD-END\n`);
  const project = (await bridge.invoke("project_add", { path: folder })).ok;
  await bridge.invoke("project_sync_corvexa", { projectId: project.id });
  const command = (await bridge.invoke("project_list")).ok.find((p) => p.id === project.id).commands[0];
  await bridge.invoke("command_trust", { projectId: project.id, commandId: command.id });
  await app.goto(`/projects/${project.id}/command/${command.id}`);
  await page.locator(`[data-testid="terminal-view"][data-ready="${command.processId}"]`).waitFor();

  await bridge.invoke("command_start", { projectId: project.id, commandId: command.id });
  await waitForLines(page, (lines) => lines.includes("FLOOD-END"), "the last line arrives", { timeoutMs: 120000 });

  const output = Array.from({ length: COUNT }, (_, i) => `${i + 1}\n`).join("") + "FLOOD-END\n";
  await eventually(async () => assertScreenIsTail(await screenLines(page), output), "the screen showing the output's end");
  // Every line the scroll-back still holds follows the one before it.
  await eventually(async () => {
    const numbers = (await terminalLines(page)).filter((l) => /^\d+$/.test(l)).map(Number);
    assert.ok(numbers.length > 1000, `the scroll-back holds ${numbers.length} lines`);
    numbers.forEach((n, i) => i > 0 && assert.equal(n, numbers[i - 1] + 1, `line ${i} follows without gap or repeat`));
    assert.equal(numbers.at(-1), COUNT);
  }, "a continuous scroll-back up to the last number");
  assert.deepEqual(app.pageErrors, []);
});
