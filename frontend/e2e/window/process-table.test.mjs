// The project page's process table in the real window, at 1280×800 and 800×600: a corvexa.yml
// command that carries every badge and action a row can hold reads its name on one line, names
// break only between words (or inside a word wider than the cell), the badges wrap whole below the
// name, and every row's actions stay in view with nothing to scroll sideways.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startWindow, eventually, xpathText } from "./harness.mjs";
import { readProcessTable, tableFaults, writeCorvexaFile } from "../process-table.mjs";

let app;
let folder;
let project;
before(async () => {
  folder = await mkdtemp(join(tmpdir(), "corvexa-window-table-"));
  await writeCorvexaFile(folder, 10);
  app = await startWindow();
  project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project registered");
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const rowXPath = (commandId) => `//tr[@data-testid=${xpathText(`row-command:${commandId}`)}]`;
const rowHas = (commandId, text) =>
  app.session.execute(`return document.querySelector(arguments[0])?.innerText.includes(arguments[1]) ?? false`, [
    `[data-testid="row-command:${commandId}"]`,
    text,
  ]);

// As the headless test does: the user trusts "web", it runs and fails while the page is open (its
// output unseen), its corvexa.yml line changes and the user syncs, so it is untrusted again.
let runs = 0;
async function showRichestRow() {
  const web = project.commands.find((c) => c.name === "web");
  await app.session.click(await app.elementAt(`${rowXPath(web.id)}//button[normalize-space(.)='TRUST']`, "TRUST of web"));
  await eventually(async () => assert.equal(await rowHas(web.id, "UNTRUSTED"), false), "web trusted");
  assert.ok("ok" in (await app.invoke("command_start", { projectId: project.id, commandId: web.id })));
  await eventually(async () => assert.ok((await rowHas(web.id, "New output")) && (await rowHas(web.id, "EXIT "))), "web's unseen output and exit");
  await writeCorvexaFile(folder, 10 + ++runs);
  await app.session.click(await app.button("⋯ Actions"));
  await app.session.click(await app.elementAt("//*[@role='menuitem'][normalize-space(.)='Sync corvexa.yml']", "Sync corvexa.yml"));
  await eventually(async () => assert.ok(await rowHas(web.id, "UNTRUSTED")), "web untrusted again");
}

for (const [width, height] of [
  [1280, 800],
  [800, 600],
]) {
  test(`names break only between words, badges wrap whole and every row's actions stay in view at ${width}×${height}`, async () => {
    await app.session.setWindowRect({ width, height });
    await eventually(async () => assert.equal(await app.session.execute("return window.innerWidth"), width), `a window ${width} px wide`);
    await app.open(`/projects/${project.id}`, "process-table");
    await showRichestRow();
    await eventually(
      async () => assert.deepEqual(tableFaults(await app.session.execute(`return (${readProcessTable})()`)), []),
      "the names, badges and actions in place",
    );
  });
}
