// engines: chromium webkitgtk
// A skill's Edit tab with unsaved text is never left without asking: every road away from it (links,
// the install switch, the tabs, the history keys and the mouse's buttons, the page switcher, the
// palette, the shell's shortcuts) first asks "Discard unsaved changes?"; Cancel keeps the tab and
// its text, and a confirmed question goes where the user asked. A copy of the skill turning up in a
// folder listed before the edited one (made outside the program or by its own "Copy to agent…"),
// or the edited copy going away, leaves the editor and its text as they are. In the real window the
// keys, the presses and the answer to the question go through the X server.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, startDriver } from "./driver.mjs";

const run = promisify(execFile);
const QUESTION = "Discard unsaved changes?";
const SKILL_MD = (body) => `---\nname: deploy-helper\ndescription: Deploys the site\n---\n${body}`;
const SKILL_PAGE = `/skills/${encodeURIComponent(":deploy-helper")}`;
const UNSAVED = "Not saved yet.\n";
const ROLL_OUT_MD = "---\nname: roll-out\ndescription: Rolls a release out\n---\nSteps.\n";
const ROLL_OUT_PAGE = `/skills/${encodeURIComponent(":roll-out")}`;

let app;
let folder;
let skillFile;
before(async () => {
  app = await startDriver({
    // One skill in two agents' folders, so that its page offers the install switch.
    async prepareHome(home) {
      for (const agent of [".claude", ".codex"]) {
        await mkdir(join(home, agent, "skills", "deploy-helper"), { recursive: true });
        await writeFile(join(home, agent, "skills", "deploy-helper", "SKILL.md"), SKILL_MD("Body.\n"));
      }
      // And one in Codex's folder alone, which comes after Claude's.
      await mkdir(join(home, ".codex", "skills", "roll-out"), { recursive: true });
      await writeFile(join(home, ".codex", "skills", "roll-out", "SKILL.md"), ROLL_OUT_MD);
    },
  });
  skillFile = join(app.home, ".claude", "skills", "deploy-helper", "SKILL.md");
  await app.setViewportSize({ width: 1200, height: 800 });
  // A project, for Alt+1.
  folder = await mkdtemp(join(tmpdir(), "corvexa-leave-edit-"));
  assert.ok((await app.invoke("project_add", { path: folder })).ok, "the project added");
});
after(async () => {
  if (app?.engine === "webkitgtk") await run("xdotool", ["keyup", "ctrl", "shift", "alt"]).catch(() => undefined);
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const page = () => app.page;
const look = () =>
  app.evaluate(() => ({
    path: location.pathname + location.search,
    tab: document.querySelector("[role=tab][aria-selected=true]")?.textContent ?? null,
    body: document.querySelector("textarea[aria-label='SKILL.md body']")?.value ?? null,
  }));

// The middle of the first shown element `css` names (whose text is `text`, when given), in the
// page's coordinates.
const middleOf = (css, text = null) =>
  eventually(async () => {
    const box = await app.evaluate(
      ([selector, wanted]) => {
        const el = [...document.querySelectorAll(selector)].find((e) => e.getClientRects().length > 0 && (wanted === null || e.textContent.trim() === wanted));
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      },
      [css, text],
    );
    assert.ok(box, `${css} ${text ?? ""} shown`);
    return box;
  }, `${css} ${text ?? ""} shown`);
const clickOn = async (css, text = null) => {
  const at = await middleOf(css, text);
  await app.clickAt(at.x, at.y);
};

// The X window whose title is `title`, when one is shown.
async function xWindow(title) {
  const found = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).catch(() => ({ stdout: "" }));
  return found.stdout.split("\n").filter(Boolean)[0] ?? null;
}
const focusMain = async () => run("xdotool", ["windowfocus", "--sync", await xWindow("Corvexa")]).catch(() => undefined);

// How many times the page asked the question so far (in the test host, which answers from a queue);
// in the real window the question is the window's own dialog, answered by a key typed into it
// (Escape cancels it, Alt+O presses its "OK").
async function asked() {
  const calls = (await app.bridge.invoke("testhost:calls")).ok;
  return calls.filter((c) => c.cmd === "dialog|message" && c.args.message === QUESTION).length;
}
let askedSoFar = 0;
async function answerLeave(answer, leave, what) {
  if (app.engine === "chromium") {
    await app.bridge.invoke("testhost:dialog_answers", { answers: [answer] });
    await leave();
    askedSoFar += 1;
    await eventually(async () => assert.equal(await asked(), askedSoFar), `${what}: the question asked once`);
    return;
  }
  await leave();
  const dialog = await eventually(async () => {
    const id = await xWindow("Unsaved changes");
    assert.ok(id, "the question's dialog shown");
    return id;
  }, `${what}: the question asked`);
  await run("xdotool", ["windowfocus", "--sync", dialog]);
  await run("xdotool", ["key", "--clearmodifiers", answer === "Ok" ? "alt+o" : "Escape"]);
  await eventually(async () => assert.equal(await xWindow("Unsaved changes"), null), `${what}: the question answered`);
  await focusMain();
}

// Out of the text field, so that the history keys are the page's and not the field's: a press on
// the page's title, which takes no focus.
const leaveField = () => clickOn("[data-testid=skill-page] h1");

// Every road away from the changed Edit tab.
const WAYS = [
  ["the back link", () => clickOn("a[href='/skills']:not([data-nav-item])")],
  ["the install switch", () => clickOn("[data-testid=install-switcher] button[aria-pressed=false]")],
  ["the Overview tab", () => clickOn("[role=tab]:first-child")],
  ["Alt+←", () => app.strokes("Alt+ArrowLeft")],
  ["Alt+→", () => app.strokes("Alt+ArrowRight")],
  ["the mouse's back button", async () => {
    const at = await middleOf("[data-testid=skill-page] h1");
    await app.sideButton("back", at.x, at.y);
  }],
  ["the mouse's forward button", async () => {
    const at = await middleOf("[data-testid=skill-page] h1");
    await app.sideButton("forward", at.x, at.y);
  }],
  ["a tap of Ctrl+Tab", () => app.strokes("Control+Tab")],
  ["a jump of the palette", async () => {
    await app.strokes("Control+k");
    await page().locator("[cmdk-root] input").waitFor();
    await app.strokes(..."appearance");
    await eventually(async () => assert.match(await page().locator("[cmdk-item][data-selected=true]").textContent(), /Appearance/), "the palette on Appearance");
    await app.strokes("Enter");
  }],
  ["a sidebar link", () => clickOn("[data-testid=sidebar] a[data-nav-item][href='/']")],
  ["Ctrl+,", () => app.strokes("Control+,")],
  ["Alt+1", () => app.strokes("Alt+1")],
];

test("every way away from a changed Edit tab asks first, and Cancel keeps the tab and its text", async () => {
  // The skill's page in the middle of this document's history, so that both history directions
  // lead away from it: the list, the skill (by its card), the list (by the back link), back.
  await app.open("/skills", "skills-page");
  await clickOn("[data-testid=skill-card] a");
  await page().getByTestId("skill-page").waitFor();
  if (app.engine === "webkitgtk") {
    await eventually(async () => assert.equal(await app.listening("history-button"), true), "the page listening to the history buttons");
    await focusMain();
  }
  await clickOn("a[href='/skills']:not([data-nav-item])");
  await page().getByTestId("skills-page").waitFor();
  await app.strokes("Alt+ArrowLeft");
  await page().getByTestId("skill-page").waitFor();
  const start = (await look()).path;

  await clickOn("[role=tab]:nth-child(2)");
  const body = page().getByRole("textbox", { name: "SKILL.md body" });
  await eventually(async () => assert.equal(await body.inputValue(), "Body.\n"), "the body in the editor");
  await body.fill(UNSAVED);
  await eventually(async () => assert.equal((await look()).tab, "Edit •"), "the tab marked changed");
  // The edited install is written into the address, in place of the entry it was opened by.
  const pinned = `${start}?install=${encodeURIComponent("claude:user/deploy-helper")}`;
  await eventually(async () => assert.equal((await look()).path, pinned), "the edited install in the address");
  await leaveField();

  for (const [way, leave] of WAYS) {
    await answerLeave("Cancel", leave, way);
    await eventually(
      async () => assert.deepEqual(await look(), { path: pinned, tab: "Edit •", body: UNSAVED }),
      `${way}: Cancel keeping the page, the Edit tab and its text`,
    );
    // (The palette's jump leaves the focus where the palette gives it back.)
    await leaveField();
  }
  assert.equal(await readFile(skillFile, "utf8"), SKILL_MD("Body.\n"), "nothing written");

  // Confirmed, the step goes where it was asked to, and the text is dropped.
  await answerLeave("Ok", () => app.strokes("Alt+ArrowLeft"), "Alt+← confirmed");
  await page().getByTestId("skills-page").waitFor();
  assert.equal(await readFile(skillFile, "utf8"), SKILL_MD("Body.\n"), "nothing written");
  // Back on the skill, the editor starts from the file again and leaving asks nothing.
  await app.strokes("Alt+ArrowRight");
  await page().getByTestId("skill-page").waitFor();
  await app.strokes("Alt+ArrowLeft");
  await page().getByTestId("skills-page").waitFor();
  if (app.engine === "chromium") assert.equal(await asked(), askedSoFar, "no question for a page without changes");
  assert.deepEqual(await app.pageErrors(), []);
});

test("a changed Edit tab keeps its install and its text when the skill turns up in a folder listed before it, and when the install goes", async () => {
  const codexCopy = join(app.home, ".codex", "skills", "roll-out");
  const claudeCopy = join(app.home, ".claude", "skills", "roll-out");
  const shown = () =>
    app.evaluate(() => ({
      tab: document.querySelector("[role=tab][aria-selected=true]")?.textContent ?? null,
      body: document.querySelector("textarea[aria-label='SKILL.md body']")?.value ?? null,
      path: document.querySelector("[data-testid=skill-page] button[title^='Reveal in']")?.textContent ?? null,
      installs: Math.max(1, document.querySelectorAll("[data-testid=install-switcher] button").length),
      gone: document.querySelector("[data-testid=install-gone]") !== null,
    }));
  const edited = (installs, gone = false) => ({ tab: "Edit •", body: UNSAVED, path: codexCopy, installs, gone });

  await app.open(ROLL_OUT_PAGE, "skill-page");
  if (app.engine === "webkitgtk") await focusMain();
  await clickOn("[role=tab]:nth-child(2)");
  const body = page().getByRole("textbox", { name: "SKILL.md body" });
  await eventually(async () => assert.equal(await body.inputValue(), "Steps.\n"), "Codex's copy in the editor");
  await body.fill(UNSAVED);
  await eventually(async () => assert.deepEqual(await shown(), edited(1)), "the tab marked changed");

  // A copy made outside the program in Claude's folder.
  await cp(codexCopy, claudeCopy, { recursive: true });
  await eventually(async () => assert.deepEqual(await shown(), edited(2)), "the copy listed, Codex's still edited");
  await rm(claudeCopy, { recursive: true, force: true });
  await eventually(async () => assert.deepEqual(await shown(), edited(1)), "the copy gone again");

  // The page's own copy, into the dialog's first target: Claude's folder.
  await clickOn("[data-testid=skill-page] button[aria-haspopup=menu]");
  await clickOn("[role=menuitem]", "Copy to agent…");
  await clickOn("[role=dialog] button", "Copy");
  await eventually(async () => assert.equal(await readFile(join(claudeCopy, "SKILL.md"), "utf8"), ROLL_OUT_MD), "copied into Claude's folder");
  await eventually(async () => assert.deepEqual(await shown(), edited(2)), "the copy listed, Codex's still edited");

  // The edited copy removed outside the program: the page says so and keeps the text.
  await rm(codexCopy, { recursive: true, force: true });
  await eventually(async () => assert.deepEqual(await shown(), edited(1, true)), "the edited copy gone, its text kept");

  // Leaving still asks.
  await answerLeave("Cancel", () => clickOn("a[href='/skills']:not([data-nav-item])"), "the back link");
  await eventually(async () => assert.deepEqual(await shown(), edited(1, true)), "Cancel keeping the text");
  await answerLeave("Ok", () => clickOn("a[href='/skills']:not([data-nav-item])"), "the back link confirmed");
  await page().getByTestId("skills-page").waitFor();
  assert.deepEqual(await app.pageErrors(), []);
});
