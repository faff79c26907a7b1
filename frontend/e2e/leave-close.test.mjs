// engines: chromium webkitgtk
// Closing the program over a skill's changed Edit tab asks "Discard unsaved changes?" before the
// text goes: with a process running, the quit dialog's "Quit and stop all" asks first; with none,
// the window manager's close does. Cancel keeps the window, the page and the text; confirmed, the
// window closes. In the real window the close is the window manager's
// message, and the presses and the answers go through the X server.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, startDriver } from "./driver.mjs";

const run = promisify(execFile);
const SKILL_MD = `---\nname: deploy-helper\ndescription: Deploys the site\n---\nBody.\n`;
const UNSAVED = "Not saved yet.\n";
const QUESTION = "Discard unsaved changes?";

let app;
let skillFile;
before(async () => {
  app = await startDriver({
    async prepareHome(home) {
      await mkdir(join(home, ".claude", "skills", "deploy-helper"), { recursive: true });
      await writeFile(join(home, ".claude", "skills", "deploy-helper", "SKILL.md"), SKILL_MD);
    },
  });
  skillFile = join(app.home, ".claude", "skills", "deploy-helper", "SKILL.md");
  await app.setViewportSize({ width: 1200, height: 800 });
});
after(async () => {
  await app?.close();
});

const look = () =>
  app.evaluate(() => ({
    path: location.pathname,
    tab: document.querySelector("[role=tab][aria-selected=true]")?.textContent ?? null,
    body: document.querySelector("textarea[aria-label='SKILL.md body']")?.value ?? null,
  }));
const kept = { path: `/skills/${encodeURIComponent(":deploy-helper")}`, tab: "Edit •", body: UNSAVED };

const clickOn = async (css) => {
  const at = await eventually(async () => {
    const box = await app.evaluate((selector) => {
      const el = [...document.querySelectorAll(selector)].find((e) => e.getClientRects().length > 0);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, css);
    assert.ok(box, `${css} shown`);
    return box;
  }, `${css} shown`);
  await app.clickAt(at.x, at.y);
};

// The X windows titled `title` now shown.
async function xWindows(title) {
  const found = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).catch(() => ({ stdout: "" }));
  return found.stdout.split("\n").filter(Boolean);
}

// Answers the native dialog that `ask` brings up, titled `title`, with a key typed into it (Escape
// cancels it, `confirm` presses the button that lets the text go); answers whether it was shown.
async function answerDialog(title, ask, key) {
  const before = await xWindows(title);
  await ask();
  const dialog = await eventually(async () => {
    const shown = (await xWindows(title)).filter((id) => !before.includes(id));
    assert.equal(shown.length, 1, `a dialog titled ${title} shown`);
    return shown[0];
  }, `the dialog titled ${title}`);
  await run("xdotool", ["windowfocus", "--sync", dialog]);
  await run("xdotool", ["key", "--clearmodifiers", key]);
  return dialog;
}

test("Quit and stop all over a changed Edit tab asks first, and Cancel keeps the window, the page and the text", async () => {
  await app.open(kept.path, "skill-page");
  await clickOn("[role=tab]:nth-child(2)");
  const body = app.page.getByRole("textbox", { name: "SKILL.md body" });
  await eventually(async () => assert.equal(await body.inputValue(), "Body.\n"), "the body in the editor");
  await body.fill(UNSAVED);
  await eventually(async () => assert.deepEqual(await look(), kept), "the tab marked changed");

  const spawned = await app.invoke("process_spawn", {
    options: { id: "e2e-leave-sleeper", projectId: "p1", kind: "command", name: "sleeper", command: "/bin/sleep", args: ["30"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  await app.requestClose();
  await app.page.getByText("Quit Corvexa?").waitFor();
  const at = await app.page.getByRole("button", { name: "Quit and stop all" }).boundingBox();
  const press = () => app.clickAt(at.x + at.width / 2, at.y + at.height / 2);
  if (app.engine === "chromium") {
    await app.bridge.invoke("testhost:dialog_answers", { answers: ["Cancel"] });
    await press();
    await eventually(async () => {
      const calls = (await app.bridge.invoke("testhost:calls")).ok;
      assert.equal(calls.filter((c) => c.cmd === "dialog|message" && c.args.message === QUESTION).length, 1);
    }, "the question asked");
  } else {
    const dialog = await answerDialog("Unsaved changes", press, "Escape");
    await eventually(async () => assert.equal((await xWindows("Unsaved changes")).includes(dialog), false), "the question answered");
  }
  await app.page.getByText("Quit Corvexa?").waitFor({ state: "detached" });
  await eventually(async () => assert.deepEqual(await look(), kept), "Cancel keeping the page, the tab and the text");
  const listed = (await app.invoke("process_list", {})).ok;
  assert.ok(listed.some((p) => p.id === "e2e-leave-sleeper" && p.lifecycleState === "running"), "the command still running");
  assert.deepEqual(await app.invoke("process_stop", { id: "e2e-leave-sleeper", force: true }), { ok: null });
  await eventually(async () => {
    const now = (await app.invoke("process_list", {})).ok;
    assert.ok(!now.some((p) => p.id === "e2e-leave-sleeper" && ["starting", "running", "stopping"].includes(p.lifecycleState)), "stopped");
  }, "the command stopped");
  assert.equal(await readFile(skillFile, "utf8"), SKILL_MD, "nothing written");
});

test("the window manager's close over a changed Edit tab asks first: Cancel keeps it all, confirmed the window closes", async () => {
  await eventually(async () => assert.deepEqual(await look(), kept), "the changed Edit tab");
  if (app.engine === "chromium") {
    await app.bridge.invoke("testhost:dialog_answers", { answers: ["Cancel"] });
    await app.requestClose();
    await eventually(async () => {
      const calls = (await app.bridge.invoke("testhost:calls")).ok;
      assert.equal(calls.filter((c) => c.cmd === "dialog|message" && c.args.message === QUESTION).length, 2);
    }, "the question asked");
  } else {
    const main = (await xWindows("Corvexa"))[0];
    const dialog = await answerDialog("Unsaved changes", () => app.requestClose(), "Escape");
    await eventually(async () => assert.equal((await xWindows("Unsaved changes")).includes(dialog), false), "the question answered");
    assert.deepEqual(await xWindows("Corvexa"), [main], "the window still shown");
    await run("xdotool", ["windowfocus", "--sync", main]);
  }
  await eventually(async () => assert.deepEqual(await look(), kept), "Cancel keeping the window, the page and the text");
  assert.equal(await readFile(skillFile, "utf8"), SKILL_MD, "nothing written");

  // Confirmed, the program ends (in the test host, its process with code 0).
  if (app.engine === "chromium") {
    const exited = new Promise((resolve) => app.app.host.process.once("exit", (code) => resolve(code)));
    await app.bridge.invoke("testhost:dialog_answers", { answers: ["Ok"] });
    await app.requestClose();
    assert.equal(await exited, 0);
  } else {
    await answerDialog("Unsaved changes", () => app.requestClose(), "alt+o");
    await eventually(async () => assert.deepEqual(await xWindows("Corvexa"), []), "the window closed");
  }
  assert.equal(await readFile(skillFile, "utf8"), SKILL_MD, "nothing written");
});
