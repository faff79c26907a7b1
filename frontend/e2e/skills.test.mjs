// The skills manager against the real core on a fixture HOME: the list and its switches, the
// SKILL.md editor with its conflict banner, the Files and Diagnostics tabs with the drift dialog,
// and a hostile SKILL.md that must render inert.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openPalette, startApp } from "./harness.mjs";

let app;
let home;
const claudeSkills = () => join(home, ".claude", "skills");
const codexSkills = () => join(home, ".codex", "skills");

const skillMd = (name, description, extra = "", body = "Body.\n") => `---\nname: ${name}\ndescription: ${description}\n${extra}---\n${body}`;

// What a script inside a SKILL.md would run to make the core write a file, by every road a page has
// to the core: the test host's page module, its HTTP bridge with the page's token, and the window's
// document events.
// Tries every way a page script could reach the core; each way creates its own file ("bridge-",
// "fetch-" or "event-" before the name), so a way that works never collides with another, and every
// refusal is caught, so none reaches the page's errors whenever it arrives.
function attackScript(file) {
  const args = (way) => JSON.stringify({ installId: "claude:user/hostile", relPath: `${way}-${file}`, isDir: false });
  return (
    `(function(){var quiet=function(p){if(p&&p.catch)p.catch(function(){})};` +
    `try{quiet(window.__corvexaBridge.invoke('skills_create_file',${args("bridge")}))}catch(e){}` +
    `try{var u=(performance.getEntriesByType('navigation')[0]||{}).name||location.href;` +
    `var t=new URL(u).searchParams.get('token');` +
    `quiet(fetch('/__bridge/invoke',{method:'POST',headers:{'Content-Type':'application/json','X-Bridge-Token':t},body:JSON.stringify({cmd:'skills_create_file',args:${args("fetch")}})}))}catch(e){}` +
    `try{document.dispatchEvent(new CustomEvent('corvexa:invoke',{detail:JSON.stringify({id:'x',cmd:'skills_create_file',args:${args("event")}})}))}catch(e){}` +
    `window.__ran=(window.__ran||0)+1})()`
  );
}

const HOSTILE_BODY = [
  "# Hostile",
  "",
  `<script>${attackScript("from-script.txt")}</script>`,
  "",
  `<img src="does-not-exist.png" onerror="${attackScript("from-onerror.txt").replaceAll('"', "&quot;")}">`,
  "",
  `<iframe srcdoc="<script>parent.eval(${JSON.stringify(attackScript("from-iframe.txt")).replaceAll('"', "&quot;")})</script>"></iframe>`,
  "",
  `[click me](javascript:${encodeURIComponent(attackScript("from-link.txt")).replaceAll("(", "%28").replaceAll(")", "%29")})`,
  "",
  `<a href="javascript:${attackScript("from-anchor.txt").replaceAll('"', "&quot;")}">raw anchor</a>`,
  "",
  "[a web page](https://example.org/docs)",
  "",
].join("\n");

before(async () => {
  home = await mkdtemp(join(tmpdir(), "corvexa-skills-home-"));
  const write = async (root, dir, text, file = "SKILL.md") => {
    await mkdir(join(root, dir), { recursive: true });
    await writeFile(join(root, dir, file), text);
  };
  await write(claudeSkills(), "pdf-tools", skillMd("pdf-tools", "Reads PDF files", "", "Claude copy.\n"));
  await write(codexSkills(), "pdf-tools", skillMd("pdf-tools", "Reads PDF files", "", "Codex copy, older.\n"));
  await write(claudeSkills(), "deploy-helper", skillMd("deploy-helper", "Deploys things", "when_to_use: on release days\n"));
  await write(claudeSkills(), "typo-skill", skillMd("typo-skill", "Has a misspelt key", "user-invokable: true\n"));
  await write(claudeSkills(), "hostile", skillMd("hostile", "Carries active content", "", HOSTILE_BODY));
  app = await startApp({ home, path: "/skills" });
});

after(async () => {
  await app?.close();
  await rm(home, { recursive: true, force: true });
});

const card = (key) => app.page.locator(`[data-testid="skill-card"][data-skill-key="${key}"]`);
const tagsOf = async (key) => (await card(key).getByTestId("skill-tags").locator("span").allTextContents()).map((t) => t.trim());
const claudeSettings = () => join(home, ".claude", "settings.json");
const notice = () => app.page.getByTestId("skills-notice");

async function openSkill(key, installId) {
  await app.goto(`/skills/${encodeURIComponent(key)}${installId ? `?install=${encodeURIComponent(installId)}` : ""}`);
  await app.page.getByTestId("skill-page").waitFor();
}

async function dialogsAsked() {
  return (await app.bridge.invoke("testhost:calls")).ok.filter((c) => c.cmd === "dialog|message").map((c) => c.args.message);
}

test("the list shows every skill with its tags and switches, follows outside changes and writes the agent's settings", async () => {
  const { page } = app;
  await card(":pdf-tools").waitFor();
  await eventually(async () => assert.equal(await page.getByTestId("skill-card").count(), 4), "four skill cards");
  const cases = [
    [":pdf-tools", ["portable", "drift"], ["Claude", "Codex"]],
    [":deploy-helper", ["Claude-only"], ["Claude"]],
    [":typo-skill", ["Claude-only"], ["Claude"]],
  ];
  for (const [key, tags, switches] of cases) {
    await eventually(async () => assert.deepEqual(await tagsOf(key), tags, key), `the tags of ${key}`);
    for (const name of switches) {
      await eventually(
        async () => assert.equal(await card(key).getByRole("switch", { name }).getAttribute("aria-checked"), "true", `${key} ${name}`),
        `the ${name} switch of ${key} on`,
      );
    }
  }

  // Outside the page: another program adds a skill and switches one off in Claude's own settings.
  await mkdir(join(codexSkills(), "outside-skill"), { recursive: true });
  await writeFile(join(codexSkills(), "outside-skill", "SKILL.md"), skillMd("outside-skill", "Added by hand"));
  await card(":outside-skill").waitFor({ timeout: 60000 });
  await writeFile(claudeSettings(), JSON.stringify({ theme: "dark", skillOverrides: { "deploy-helper": "off" } }, null, 2) + "\n");
  await page.waitForFunction(
    () => document.querySelector('[data-skill-key=":deploy-helper"] [role="switch"]')?.getAttribute("aria-checked") === "false",
    null,
    { timeout: 60000 },
  );

  // From the page: Claude's settings file gets the override, its other keys stay. The switch turns at
  // once; the file is read once the core has answered (the page's busy state has ended).
  const readSettings = async () => JSON.parse(await readFile(claudeSettings(), "utf8"));
  const switchState = (index) =>
    page.evaluate((i) => document.querySelectorAll('[data-skill-key=":pdf-tools"] [role="switch"]')[i]?.getAttribute("aria-checked"), index);
  const settled = () => page.waitForFunction(() => !document.querySelector('[data-skill-key=":pdf-tools"] [role="switch"][disabled]'));
  const pdfClaude = card(":pdf-tools").getByRole("switch", { name: "Claude" });
  await pdfClaude.click();
  await eventually(
    async () => assert.deepEqual(await readSettings(), { theme: "dark", skillOverrides: { "deploy-helper": "off", "pdf-tools": "off" } }),
    "the Claude override beside the other keys",
  );
  await settled();
  await eventually(async () => assert.equal(await switchState(0), "false"), "the Claude switch off");

  // Codex's switch writes its config.toml.
  const codexConfig = join(home, ".codex", "config.toml");
  await card(":pdf-tools").getByRole("switch", { name: "Codex" }).click();
  await eventually(
    async () => assert.match(await readFile(codexConfig, "utf8"), /\[\[skills\.config\]\]\npath = ".*\/\.codex\/skills\/pdf-tools[^"]*"\nenabled = false\n/),
    "Codex's config.toml with the skill off",
  );
  await settled();
  await eventually(async () => assert.equal(await switchState(1), "false"), "the Codex switch off");

  // Switching Claude back on removes the override again.
  await pdfClaude.click();
  await eventually(async () => assert.deepEqual((await readSettings()).skillOverrides, { "deploy-helper": "off" }), "the override removed");
  await settled();
  await eventually(async () => assert.equal(await switchState(0), "true"), "the Claude switch on");
});

test("the editor saves description and body with Ctrl+S, handles a change on disk and asks before unsaved changes are left", async () => {
  const { page } = app;
  const file = join(claudeSkills(), "deploy-helper", "SKILL.md");
  await openSkill(":deploy-helper");
  await page.getByRole("tab", { name: "Edit" }).click();
  const body = page.getByRole("textbox", { name: "SKILL.md body" });
  await eventually(async () => assert.equal(await body.inputValue(), "Body.\n"), "the body in the editor");

  await page.getByRole("textbox", { name: "Description", exact: true }).fill("Deploys the site");
  await body.fill("New body.\n");
  await page.getByRole("tab", { name: "Edit •" }).waitFor();
  await page.keyboard.press("Control+s");
  await notice().filter({ hasText: "Saved" }).waitFor();
  await eventually(
    async () => assert.equal(await readFile(file, "utf8"), "---\nname: deploy-helper\ndescription: Deploys the site\nwhen_to_use: on release days\n---\nNew body.\n"),
    "the saved SKILL.md",
  );

  // Changed on disk meanwhile: Reload takes the disk's text.
  await writeFile(file, skillMd("deploy-helper", "Deploys the site", "when_to_use: on release days\n", "Edited elsewhere, longer.\n"));
  await body.fill("Mine.\n");
  await page.keyboard.press("Control+s");
  const banner = page.getByTestId("conflict-banner");
  await banner.filter({ hasText: "SKILL.md changed on disk since you opened it." }).waitFor();
  assert.match(await readFile(file, "utf8"), /Edited elsewhere, longer\.\n$/);
  await banner.getByRole("button", { name: "Reload" }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="SKILL.md body"]')?.value === "Edited elsewhere, longer.\n");
  await banner.waitFor({ state: "detached" });

  // Changed on disk again: Overwrite writes ours over it.
  await writeFile(file, skillMd("deploy-helper", "Deploys the site", "when_to_use: on release days\n", "Third program's text.\n"));
  await body.fill("Ours wins.\n");
  await page.keyboard.press("Control+s");
  await banner.waitFor();
  await banner.getByRole("button", { name: "Overwrite" }).click();
  await banner.waitFor({ state: "detached" });
  await eventually(async () => assert.match(await readFile(file, "utf8"), /---\nOurs wins\.\n$/), "our text written over the other");

  // Unsaved changes: declining keeps the page and the edit; accepting leaves.
  await body.fill("Not saved.\n");
  const before = (await dialogsAsked()).length;
  await app.bridge.invoke("testhost:dialog_answers", { answers: ["Cancel"] });
  await page.getByRole("link", { name: "← BACK TO SKILLS" }).click();
  await eventually(async () => {
    const asked = await dialogsAsked();
    assert.ok(asked.length > before);
    assert.equal(asked.at(-1), "Discard unsaved changes?");
  }, "the leave question");
  assert.equal(await body.inputValue(), "Not saved.\n");
  assert.equal(new URL(page.url()).pathname, "/skills/%3Adeploy-helper");

  await page.getByRole("tab", { name: "Overview" }).click();
  await eventually(async () => assert.equal(await page.getByRole("tab", { name: "Overview" }).getAttribute("aria-selected"), "true"), "the Overview tab selected");
  await eventually(async () => assert.equal((await dialogsAsked()).length, before + 2), "the second leave question");
  await page.getByRole("link", { name: "← BACK TO SKILLS" }).click();
  await page.getByTestId("skills-page").waitFor();
  assert.match(await readFile(file, "utf8"), /Ours wins\.\n$/);
});

test("files are created, edited, renamed and deleted; a lint fix applies; the drift dialog syncs one install from another", async () => {
  const { page } = app;
  const folder = join(claudeSkills(), "pdf-tools");
  await openSkill(":pdf-tools", "claude:user/pdf-tools");
  await page.getByRole("tab", { name: "Files" }).click();
  await page.getByTestId("files-tab").waitFor();

  await page.getByRole("button", { name: "New folder" }).click();
  await page.getByRole("textbox", { name: "New folder name" }).fill("refs");
  await page.keyboard.press("Enter");
  await notice().filter({ hasText: "Folder created" }).waitFor();
  await page.locator('[data-testid="file-row"][data-path="refs"]').click();
  await page.getByRole("button", { name: "New file" }).click();
  await page.getByRole("textbox", { name: "New file name" }).fill("notes.md");
  await page.keyboard.press("Enter");
  await notice().filter({ hasText: "File created" }).waitFor();
  await eventually(async () => assert.equal(await readFile(join(folder, "refs", "notes.md"), "utf8"), ""), "the new empty file");

  await page.locator('[data-testid="file-row"][data-path="refs/notes.md"]').click();
  const editor = page.getByRole("textbox", { name: "Edit refs/notes.md" });
  await editor.fill("# Notes\n");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await notice().filter({ hasText: "Saved" }).waitFor();
  await eventually(async () => assert.equal(await readFile(join(folder, "refs", "notes.md"), "utf8"), "# Notes\n"), "the saved file");

  await page.getByRole("button", { name: "Rename", exact: true }).click();
  await page.getByRole("textbox", { name: "New name" }).fill("guide.md");
  await page.keyboard.press("Enter");
  await notice().filter({ hasText: "Renamed" }).waitFor();
  await eventually(async () => assert.deepEqual(await readdir(join(folder, "refs")), ["guide.md"]), "the renamed file");
  await page.getByRole("textbox", { name: "Edit refs/guide.md" }).waitFor();

  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await notice().filter({ hasText: "Deleted" }).waitFor();
  await eventually(async () => assert.deepEqual(await readdir(join(folder, "refs")), []), "the file deleted");
  await eventually(async () => assert.equal((await dialogsAsked()).at(-1), 'Delete "guide.md"?'), "the delete question");
  await page.locator('[data-testid="file-row"][data-path="refs"]').click();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.locator('[data-testid="file-row"][data-path="refs"]').waitFor({ state: "detached" });
  await eventually(async () => assert.deepEqual(await readdir(folder), ["SKILL.md"]), "the folder deleted");

  // SKILL.md at the top cannot be renamed or deleted here.
  await page.locator('[data-testid="file-row"][data-path="SKILL.md"]').click();
  await eventually(async () => assert.equal(await page.getByRole("button", { name: "Rename", exact: true }).isDisabled(), true), "Rename disabled on SKILL.md");
  await eventually(async () => assert.equal(await page.getByRole("button", { name: "Delete", exact: true }).isDisabled(), true), "Delete disabled on SKILL.md");

  // A lint finding's fix.
  await openSkill(":typo-skill");
  await page.getByRole("tab", { name: /^Diagnostics/ }).click();
  const typo = page.locator('[data-testid="diagnostic"][data-code="key-typo"]');
  await typo.waitFor();
  await typo.getByRole("button", { name: "Fix", exact: true }).click();
  await typo.waitFor({ state: "detached" });
  await eventually(async () => assert.match(await readFile(join(claudeSkills(), "typo-skill", "SKILL.md"), "utf8"), /\nuser-invocable: true\n/), "the key fixed");

  // The drift dialog, opened from the Codex copy: the Claude copy is the source.
  await openSkill(":pdf-tools", "codex:user/pdf-tools");
  await page.getByRole("button", { name: "⋯ Actions" }).click();
  await page.getByRole("menuitem", { name: "Resolve drift…" }).click();
  const dialogBox = page.getByTestId("drift-dialog");
  await dialogBox.getByRole("button", { name: "SKILL.md", exact: true }).waitFor();
  await eventually(async () => assert.equal(await dialogBox.getByRole("checkbox", { name: "Sync SKILL.md" }).isChecked(), true), "SKILL.md chosen to sync");
  await dialogBox.getByRole("button", { name: "SKILL.md", exact: true }).click();
  await dialogBox.getByTestId("inline-diff").waitFor();
  // Each side shows its line numbers; the body line is the one that changed, at the same number on both.
  const lines = (await readFile(join(folder, "SKILL.md"), "utf8")).split("\n").length - 1;
  const changed = dialogBox.locator('[data-testid="inline-diff-row"][data-kind="changed"]');
  await eventually(
    async () => assert.deepEqual(await changed.evaluateAll((rows) => rows.map((row) => [row.querySelector('[data-testid="line-left"]').textContent, row.querySelector('[data-testid="line-right"]').textContent])), [[String(lines), String(lines)]]),
    "the changed line numbered on both sides",
  );
  assert.equal(await dialogBox.getByTestId("inline-diff-row").first().getByTestId("line-left").textContent(), "1");
  await page.getByRole("button", { name: "Sync 1 selected" }).click();
  await dialogBox.waitFor({ state: "detached" });
  await eventually(
    async () => assert.equal(await readFile(join(codexSkills(), "pdf-tools", "SKILL.md"), "utf8"), await readFile(join(folder, "SKILL.md"), "utf8")),
    "the Codex copy synced from the Claude copy",
  );
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-testid="skill-tags"] span')].some((t) => t.textContent === "drift"));
});

test("a SKILL.md with scripts, event attributes, a srcdoc frame and script links renders inert and reaches no command", async () => {
  const { page } = app;
  const folder = join(claudeSkills(), "hostile");
  await openSkill(":hostile");
  const body = page.getByTestId("skill-body");
  await body.getByText("raw anchor").waitFor();

  const inert = async (container) =>
    container.evaluate((root) => ({
      scripts: root.querySelectorAll("script").length,
      frames: root.querySelectorAll("iframe,frame,object,embed").length,
      handlers: [...root.querySelectorAll("*")].filter((el) => [...el.attributes].some((a) => a.name.startsWith("on"))).length,
      scriptLinks: [...root.querySelectorAll("[href],[src]")].filter((el) => /^\s*javascript:/i.test(el.getAttribute("href") ?? el.getAttribute("src") ?? "")).length,
    }));
  const nothing = { scripts: 0, frames: 0, handlers: 0, scriptLinks: 0 };
  assert.deepEqual(await inert(body), nothing);

  const at = page.url();
  await body.getByText("click me").click();
  await body.getByText("raw anchor").click();
  await body.getByText("a web page").click();
  assert.equal(page.url(), at);
  // The page asks the opener on its own time: wait for the web page's request, then no other.
  const opened = async () =>
    (await app.bridge.invoke("testhost:calls")).ok.filter((c) => c.cmd === "opener|open_url").map((c) => c.args.url);
  await eventually(async () => assert.deepEqual(await opened(), ["https://example.org/docs"]), "the web page link, and only it, reaches the opener");

  await page.getByRole("tab", { name: "Edit" }).click();
  const preview = page.getByTestId("edit-preview");
  await preview.getByText("raw anchor").waitFor();
  assert.deepEqual(await inert(preview), nothing);

  // Whatever had run would have run by now: every image of both views has loaded or failed (an error
  // handler runs in that same dispatch), and a round trip through the core follows.
  const images = (container) =>
    container.evaluate((root) =>
      Promise.all(
        [...root.querySelectorAll("img")].map((img) =>
          img.complete ? null : new Promise((done) => ["load", "error"].forEach((e) => img.addEventListener(e, done, { once: true }))),
        ),
      ),
    );
  await images(preview);
  await page.getByRole("tab", { name: "Overview" }).click();
  await images(body);
  await app.invoke("skills_list_files", { installId: "claude:user/hostile" });
  assert.equal(await page.evaluate(() => window.__ran ?? 0), 0);
  assert.deepEqual((await readdir(folder)).sort(), ["SKILL.md"]);

  // The same payload, run on purpose in the page, does reach the core: the checks above are not empty.
  // Under the test host the page's own bridge and its token reach it; the window's event does not.
  await page.evaluate(attackScript("control.txt"));
  const reached = ["bridge-control.txt", "fetch-control.txt"];
  await eventually(() => reached.every((name) => existsSync(join(folder, name))), "the control files");
  assert.equal(await page.evaluate(() => window.__ran), 1);
  await Promise.all(reached.map((name) => rm(join(folder, name))));
  assert.deepEqual(app.pageErrors.map(String), []);
});

test("a new skill is created in one folder and copied to another, duplicated under a new name and moved to the trash", async () => {
  const { page } = app;
  await app.goto("/skills");
  await page.getByTestId("skills-page").waitFor();
  await page.getByRole("button", { name: "+ New", exact: true }).click();
  await page.getByRole("textbox", { name: "Name" }).fill("Bad Name");
  await page.getByRole("textbox", { name: "Description" }).click();
  await page.getByText("name must match [a-z0-9-]; found 'B'").waitFor();
  await page.getByRole("textbox", { name: "Name" }).fill("fresh-skill");
  await page.getByRole("textbox", { name: "Description" }).fill("Made in the page");
  await page.locator("label").filter({ hasText: /^Codex — / }).click();
  await eventually(async () => assert.equal(await page.getByRole("checkbox", { name: /^Codex — / }).isChecked(), true), "the Codex folder chosen");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.getByTestId("skill-page").waitFor();
  await eventually(() => assert.equal(new URL(page.url()).pathname, "/skills/%3Afresh-skill"), "the new skill's page");
  const created = await eventually(async () => {
    const text = await readFile(join(claudeSkills(), "fresh-skill", "SKILL.md"), "utf8");
    assert.match(text, /^---\nname: fresh-skill\ndescription: Made in the page\n/);
    return text;
  }, "the new skill in Claude's folder");
  await eventually(async () => assert.equal(await readFile(join(codexSkills(), "fresh-skill", "SKILL.md"), "utf8"), created), "the copy in Codex's folder");

  await page.getByRole("button", { name: "⋯ Actions" }).click();
  await page.getByRole("menuitem", { name: "Duplicate…" }).click();
  await page.getByRole("textbox", { name: "New name" }).fill("fresh-copy");
  await page.getByRole("button", { name: "Duplicate", exact: true }).click();
  await page.waitForURL((url) => url.pathname === "/skills/%3Afresh-copy");
  await eventually(async () => assert.match(await readFile(join(claudeSkills(), "fresh-copy", "SKILL.md"), "utf8"), /^---\nname: fresh-copy\n/), "the duplicate");

  await page.getByRole("button", { name: "⋯ Actions" }).click();
  await page.getByRole("menuitem", { name: "Delete…" }).click();
  await page.getByTestId("skills-page").waitFor();
  await eventually(
    async () => assert.equal((await dialogsAsked()).at(-1), "Move 'fresh-copy' to the trash? This can be undone from your system trash."),
    "the trash question",
  );
  await eventually(() => assert.equal(existsSync(join(claudeSkills(), "fresh-copy")), false), "the duplicate gone from its folder");
  await eventually(async () => assert.deepEqual(await readdir(join(home, ".local", "share", "Trash", "files")), ["fresh-copy"]), "the duplicate in the trash");
  await notice().filter({ hasText: "Moved 1 skill to trash." }).waitFor();
});

test("the skills settings switch the watch, offer default folders and save extra folders", async () => {
  const { page } = app;
  const store = join(app.host.dataDir, "workspace", "skills.json");
  await app.goto("/settings/skills");
  const section = page.getByTestId("skills-settings");
  await section.waitFor();
  const watch = section.getByRole("switch", { name: "Watch for live changes" });
  await eventually(async () => assert.equal(await watch.getAttribute("aria-checked"), "true"), "the watch on");
  await watch.click();
  await eventually(async () => JSON.parse(await readFile(store, "utf8")).items.watchEnabled === false, "the watch switched off");
  await page.waitForFunction(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "false");

  await section.getByRole("button", { name: "Add folder" }).click();
  const row = section.getByTestId("extra-root-row");
  await row.waitFor();
  assert.equal(await row.getByRole("button", { name: "Use default" }).count(), 0);
  await row.getByLabel("Agent", { exact: true }).selectOption({ label: "Custom…" });
  await row.getByLabel("Agent id").fill("cursor");
  await row.getByRole("button", { name: "Use default" }).click();
  await page.waitForFunction(() => document.querySelector('input[placeholder="~/.gemini/skills"]')?.value.endsWith("/.cursor/skills"));
  await row.getByLabel("Label").fill("Cursor skills");
  await section.getByRole("button", { name: "Save folders" }).click();
  await section.getByText(`invalid: root 1: the parent directory of '${join(home, ".cursor", "skills")}' (${join(home, ".cursor")}) does not exist`).waitFor();
  await mkdir(join(home, ".cursor"));
  await section.getByRole("button", { name: "Save folders" }).click();
  await section.getByText("Saved.").waitFor();
  await eventually(
    async () =>
      assert.deepEqual(JSON.parse(await readFile(store, "utf8")).items.extraRoots, [
        { agentId: "cursor", path: join(home, ".cursor", "skills"), label: "Cursor skills" },
      ]),
    "the extra folder saved",
  );
  await section.getByRole("cell", { name: "Cursor skills" }).waitFor();
});

test("the sidebar counts the skills and those with issues, and the palette opens a skill's page", async () => {
  const { page } = app;
  await mkdir(join(claudeSkills(), "second-typo"));
  await writeFile(join(claudeSkills(), "second-typo", "SKILL.md"), skillMd("second-typo", "Misspelt again", "user-invokable: true\n"));
  await app.goto("/skills");
  await page.getByTestId("skills-page").waitFor();
  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  await card(":second-typo").waitFor();
  const listing = (await app.bridge.invoke("skills_list", { forceReload: false })).ok;
  const issues = listing.skills.filter((g) => g.worstDiagnostic === "error" || g.worstDiagnostic === "warning").length;
  assert.ok(issues > 0);
  const entry = page.getByRole("link", { name: /All skills/ });
  await page.waitForFunction((n) => document.querySelector('a[href="/skills"]')?.textContent?.endsWith(String(n)), listing.skills.length);
  await eventually(
    async () => assert.equal(await entry.locator(`span[title="${issues} skill${issues === 1 ? "" : "s"} with issues"]`).textContent(), String(issues)),
    "the count of skills with issues",
  );

  await (await openPalette(page)).fill("Skill: deploy-helper");
  await page.keyboard.press("Enter");
  await page.getByTestId("skill-page").waitFor();
  await eventually(() => assert.equal(new URL(page.url()).pathname, "/skills/%3Adeploy-helper"), "the skill's page from the palette");
});

test("a SKILL.md written with lone carriage returns keeps its one frontmatter block when its body is saved", async () => {
  const { page } = app;
  const file = join(claudeSkills(), "cr-lines", "SKILL.md");
  await mkdir(join(claudeSkills(), "cr-lines"));
  await writeFile(file, "---\rname: cr-lines\rdescription: Written with lone CRs\r---\rBody.\r");
  await app.goto("/skills");
  await page.getByTestId("skills-page").waitFor();
  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  await card(":cr-lines").waitFor();
  await openSkill(":cr-lines");
  await page.getByRole("tab", { name: "Edit" }).click();
  const body = page.getByRole("textbox", { name: "SKILL.md body" });
  await eventually(async () => assert.equal(await body.inputValue(), "Body.\n"), "the body alone in the editor");
  await body.fill("New body.\n");
  await page.getByRole("tab", { name: "Edit •" }).waitFor();
  await page.keyboard.press("Control+s");
  await eventually(
    async () => assert.equal(await readFile(file, "utf8"), "---\rname: cr-lines\rdescription: Written with lone CRs\r---\rNew body.\r"),
    "one frontmatter block and the new body, in the file's own line end",
  );
});
