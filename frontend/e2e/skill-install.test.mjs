// engines: chromium; not webkitgtk: it points the core at a fake catalog server with the test host's --github-base argument, which the real window has no counterpart of
// Installing skills from the page against the real core and a fake GitHub on loopback: a source typed
// into the install dialog is recognised, previewed and installed, and its "Open" link shows the new
// skill; the catalog, refreshed from the fake, installs an entry through "Install to…".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";
import { assertRingsRoundDialog, focusedRing } from "./focus-ring.mjs";
import { startFakeGitHub } from "./fake-github.mjs";
import { themeAccent } from "./colours.mjs";

let app;
let home;
let github;

const skillMd = (name, description) => `---\nname: ${name}\ndescription: ${description}\n---\n# ${name}\n`;

before(async () => {
  home = await mkdtemp(join(tmpdir(), "corvexa-skill-install-"));
  await mkdir(join(home, ".claude", "skills"), { recursive: true });
  await mkdir(join(home, ".codex", "skills"), { recursive: true });
  github = await startFakeGitHub({
    "acme/kit": {
      "README.md": "A kit.\n",
      "skills/pdf/SKILL.md": skillMd("pdf", "Reads PDF files"),
      "skills/pdf/reference.md": "Page sizes.\n",
      "skills/other/SKILL.md": skillMd("other", "Not asked for"),
    },
    "anthropics/skills": { "skills/brand-voice/SKILL.md": skillMd("brand-voice", "Writes in the house style") },
    "openai/plugins": { "plugins/tools/skills/lint-fixer/SKILL.md": skillMd("lint-fixer", "Fixes lint findings") },
  });
  app = await startApp({ home, path: "/skills", hostArgs: ["--github-base", github.base] });
});

after(async () => {
  await app?.close();
  await github?.close();
  await rm(home, { recursive: true, force: true });
});

const dialog = () => app.page.getByRole("dialog", { name: "Install a skill" });

// In the candidates step: every skill listed is chosen and the first install folder is ticked.
async function installFromCandidates(expected) {
  const d = dialog();
  await d.getByText(`SKILLS (${expected.length})`).waitFor();
  for (const name of expected) {
    await eventually(async () => assert.equal(await d.getByRole("checkbox", { name: `Select ${name}` }).isChecked(), true, name), `${name} chosen`);
  }
  const target = d.getByRole("checkbox", { name: /^Install to / }).first();
  if (!(await target.isChecked())) await target.check();
  await d.getByRole("button", { name: /^Install \d/ }).click();
  await d.getByRole("link", { name: "Open" }).first().waitFor();
}

test("a typed GitHub source is previewed, installed and opened", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Install", exact: true }).click();
  const d = dialog();
  await d.getByLabel("Install source").fill("acme/kit/skills/pdf@main");
  await d.getByRole("button", { name: "Preview" }).and(page.locator(":enabled")).waitFor();
  await eventually(async () => assert.match(await d.getByTestId("install-detection").textContent(), /acme\/kit/), "the source recognised");
  await d.getByRole("button", { name: "Preview" }).click();
  // Only the folder asked for is offered.
  await installFromCandidates(["pdf"]);
  await eventually(async () => assert.equal(await d.getByRole("checkbox", { name: "Select other" }).count(), 0), "no other folder offered");
  await d.getByRole("link", { name: "Open" }).first().click();
  await page.getByTestId("skill-page").waitFor();
  await page.getByText("Reads PDF files").first().waitFor();
  // The whole folder landed, and the tarball came from the fake.
  await eventually(async () => {
    assert.equal(await readFile(join(home, ".claude", "skills", "pdf", "reference.md"), "utf8"), "Page sizes.\n");
    assert.ok(github.requests.some((r) => r.url.startsWith("/codeload/acme/kit/tar.gz/")));
  }, "the whole folder installed from the fake's tarball");
});

test("an install the user chose to skip is reported as skipped, not failed", async () => {
  const { page } = app;
  await app.goto("/skills");
  await page.getByRole("button", { name: "Install", exact: true }).click();
  const d = dialog();
  await d.getByLabel("Install source").fill("acme/kit/skills/pdf@main");
  await d.getByRole("button", { name: "Preview" }).and(page.locator(":enabled")).waitFor();
  await d.getByRole("button", { name: "Preview" }).click();
  await d.getByText("SKILLS (1)").waitFor();
  const target = d.getByRole("checkbox", { name: /^Install to / }).first();
  if (!(await target.isChecked())) await target.check();
  await d.getByRole("radio", { name: "Skip (keep the existing copy)" }).check();
  // The choices are drawn in the theme's accent, not the engine's own blue.
  const radio = d.getByRole("radio", { name: "Skip (keep the existing copy)" });
  const accent = await themeAccent(page);
  await eventually(async () => assert.equal(await radio.evaluate((el) => getComputedStyle(el).accentColor), accent), "the radio in the accent");
  await d.getByRole("button", { name: /^Install \d/ }).click();
  await d.getByText(/already exists — skipped/).first().waitFor();
  // The skill is already in every folder the first install chose, so every outcome is a skip.
  await eventually(async () => assert.match(await page.getByTestId("skills-notice").textContent(), /^Installed 0 of (\d+); \1 skipped\.$/), "the skip reported as such");
  await d.getByRole("button", { name: "Done" }).click();
});

test("the catalog, refreshed from GitHub, installs an entry through Install to…", async () => {
  const { page } = app;
  await app.goto("/skills");
  await page.getByRole("tab", { name: "Catalog" }).click();
  await page.getByRole("button", { name: "Refresh index" }).click();
  const card = page.locator("article").filter({ has: page.getByRole("heading", { name: "brand-voice" }) });
  await card.waitFor({ timeout: 60000 });
  await card.getByText("Writes in the house style").waitFor();
  await page.locator("article").filter({ has: page.getByRole("heading", { name: "lint-fixer" }) }).waitFor();
  await card.getByRole("button", { name: "Install to…" }).click();
  // The entry's source is previewed at once.
  await installFromCandidates(["brand-voice"]);
  await eventually(
    async () => assert.equal(await readFile(join(home, ".claude", "skills", "brand-voice", "SKILL.md"), "utf8"), skillMd("brand-voice", "Writes in the house style")),
    "the catalog entry installed",
  );
  await dialog().getByRole("button", { name: "Done" }).click();
});

test("every control of the install dialog shows a focus ring, from the one it opens on and round with Tab", async () => {
  const { page } = app;
  await app.goto("/skills");
  await page.getByRole("button", { name: "Install", exact: true }).click();
  const d = dialog();
  await d.waitFor();
  await eventually(async () => {
    const focused = await focusedRing(page);
    assert.ok(focused.inDialog, `the focus inside the dialog, not on ${focused.control}`);
    assert.notEqual(focused.ring, "none", `${focused.control} shows a focus ring`);
  }, "the first control focused and ringed");
  await assertRingsRoundDialog(page, "the install dialog");
  await page.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
});
