// engines: chromium webkitgtk
// The drift dialog over two installs of one skill that each hold a file the other lacks: its default
// sync copies what the source has and keeps the target's own files, and a target-only file that is
// chosen by hand is passed over with a word in the notice.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { eventually, startDriver } from "./driver.mjs";

const SKILL = "---\nname: drift-pair\ndescription: Drifts both ways\n---\nBody.\n";
// The Claude install is the source (changed a.md, b.md alone); the Codex install is the target
// (0.md and c.md alone).
const FILES = {
  ".claude/skills/drift-pair": { "SKILL.md": SKILL, "a.md": "new a\n", "b.md": "only in the source\n" },
  ".codex/skills/drift-pair": { "SKILL.md": SKILL, "a.md": "old a\n", "0.md": "the target's own 0\n", "c.md": "the target's own c\n" },
};
const TARGET = ".codex/skills/drift-pair";

let app;
before(async () => {
  app = await startDriver({
    async prepareHome(home) {
      for (const [folder, files] of Object.entries(FILES)) {
        await mkdir(join(home, folder), { recursive: true });
        for (const [name, text] of Object.entries(files)) await writeFile(join(home, folder, name), text);
      }
    },
  });
});
after(() => app?.close());

async function openDrift() {
  const { page } = app;
  await app.open(`/skills/${encodeURIComponent(":drift-pair")}?install=${encodeURIComponent("codex:user/drift-pair")}`, "skill-page");
  await page.getByRole("button", { name: "⋯ Actions" }).click();
  await page.getByRole("menuitem", { name: "Resolve drift…" }).click();
  const dialog = page.getByTestId("drift-dialog");
  await dialog.getByRole("button", { name: "c.md", exact: true }).waitFor();
  return dialog;
}

const boxes = (dialog) => dialog.getByRole("checkbox").evaluateAll((all) => all.map((box) => [box.getAttribute("aria-label"), box.checked, box.disabled]));
const targetFiles = async () =>
  Object.fromEntries(await Promise.all(["0.md", "a.md", "b.md", "c.md"].map(async (name) => [name, await readFile(join(app.home, TARGET, name), "utf8").catch(() => null)])));
const notice = () => app.page.getByTestId("skills-notice");

test("the default sync copies the source's files and keeps the target's own", async () => {
  const { page } = app;
  const dialog = await openDrift();
  await eventually(
    async () =>
      assert.deepEqual(await boxes(dialog), [
        ["Sync 0.md", false, false],
        ["Sync SKILL.md", false, true],
        ["Sync a.md", true, false],
        ["Sync b.md", true, false],
        ["Sync c.md", false, false],
      ]),
    "only the files the source has chosen, the target's own offered",
  );
  await page.getByRole("button", { name: "Sync 2 selected" }).click();
  await dialog.waitFor({ state: "detached" });
  await notice().filter({ hasText: "Synced 2 files from the other install." }).waitFor();
  await eventually(
    async () =>
      assert.deepEqual(await targetFiles(), { "0.md": "the target's own 0\n", "a.md": "new a\n", "b.md": "only in the source\n", "c.md": "the target's own c\n" }),
    "the source's files copied and the target's own kept",
  );
});

test("a target-only file chosen by hand is passed over and named in the notice", async () => {
  const { page } = app;
  const dialog = await openDrift();
  await eventually(
    async () =>
      assert.deepEqual(await boxes(dialog), [
        ["Sync 0.md", false, false],
        ["Sync SKILL.md", false, true],
        ["Sync a.md", false, true],
        ["Sync b.md", false, true],
        ["Sync c.md", false, false],
      ]),
    "the synced files the same, nothing chosen",
  );
  await dialog.getByRole("checkbox", { name: "Sync 0.md" }).click();
  await page.getByRole("button", { name: "Sync 1 selected" }).click();
  await dialog.waitFor({ state: "detached" });
  await notice().filter({ hasText: "Synced 0 files from the other install. Passed over 1 file the source does not have: 0.md." }).waitFor();
  assert.equal(await readFile(join(app.home, TARGET, "0.md"), "utf8"), "the target's own 0\n");
});
