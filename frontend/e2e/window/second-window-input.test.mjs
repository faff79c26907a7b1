// With the "Update available" window open beside the main window, each window hears only the input
// its own view takes: the mouse's back button pressed over the update window (X button 8, through
// the X server) and a file dragged onto it from another X client (build-asan/drag-source) step and
// type nothing in the main window's page. Each check ends with the same input given to the main
// window, which it does hear, so a page that heard nothing of the first had everything on its way.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { access, copyFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { repoRoot } from "../harness.mjs";
import { startWindow, eventually } from "./harness.mjs";

const run = promisify(execFile);
const dragSource = process.env.CORVEXA_DRAG_SOURCE ?? join(repoRoot, "build-asan", "drag-source");

// In every document of either window: the events the page was handed, the listeners it set up, the
// text it sent to a terminal, and how often a drop highlight (a terminal's cover, a drop zone's
// "Release to add files") came up before the test set `__mark`.
const RECORDER = `
  window.__heard = [];
  window.__listening = new Set();
  window.__typed = [];
  window.__mark = false;
  window.__litBefore = 0;
  const read = (text) => { try { return JSON.parse(String(text).split("\\n")[0]); } catch { return null; } };
  const asked = new Map();
  document.addEventListener("corvexa:events", (event) => {
    for (const { event: name, payload } of read(event.detail) ?? []) window.__heard.push([name, payload]);
  });
  document.addEventListener("corvexa:invoke", (event) => {
    const call = read(event.detail);
    if (call?.cmd === "event|listen") asked.set(call.id, call.args?.event);
    if (call?.cmd === "process_write") window.__typed.push(String(call.args?.data));
  });
  document.addEventListener("corvexa:reply", (event) => {
    const reply = read(event.detail);
    if (reply && asked.has(reply.id) && "ok" in reply) window.__listening.add(asked.get(reply.id));
  });
  let lit = false;
  new MutationObserver(() => {
    const now = !!document.querySelector('[data-testid="drop-cover"]') || document.body.innerText.includes("Release to add files");
    if (now && !lit && !window.__mark) window.__litBefore++;
    lit = now;
  }).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
`;

const SKILL = "---\nname: deploy-helper\ndescription: Deploys things\n---\nBody.\n";
// A text file for the terminal and a picture for the image page's drop zone, dragged together.
const DROPPED_NAME = "dropped-file.txt";
const PICTURE = join(repoRoot, "tests", "fixtures", "images", "palette-trns.png");
// Where the update window is put, clear of the drag source's window above it at the right.
const UPDATE_AT = { x: 880, y: 150 };
const SOURCE_AT = { x: 1450, y: 20 };

let app;
let scratch;
let dropped;
let picture;
let updateWindow;
let mainWindow;
let source;
before(async () => {
  await access(dragSource).catch(() => {
    throw new Error(`${dragSource} is missing (run ./scripts/build asan)`);
  });
  scratch = await mkdtemp(join(tmpdir(), "corvexa-second-window-"));
  await writeFile(join(scratch, "recorder.js"), RECORDER);
  dropped = join(scratch, DROPPED_NAME);
  await writeFile(dropped, "x");
  picture = join(scratch, "dropped-picture.png");
  await copyFile(PICTURE, picture);
  app = await startWindow({
    env: { CORVEXA_TEST_PAGE_SCRIPT: join(scratch, "recorder.js") },
    prepareHome: async (home) => {
      await mkdir(join(home, ".claude", "skills", "deploy-helper"), { recursive: true });
      await writeFile(join(home, ".claude", "skills", "deploy-helper", "SKILL.md"), SKILL);
    },
  });
  mainWindow = await windowTitled("Corvexa");
  assert.deepEqual(await app.invoke("open_update_window", { version: "3.8.0" }), { ok: null });
  updateWindow = await windowTitled("Update available");
  await eventually(async () => assert.match(await app.log(), /^ready update /m), "the update window's page ready");
  await run("xdotool", ["windowmove", "--sync", updateWindow, String(UPDATE_AT.x), String(UPDATE_AT.y)]).catch(() => undefined);
  source = spawn(dragSource, [String(SOURCE_AT.x), String(SOURCE_AT.y), dropped, picture], { stdio: "ignore" });
  await windowTitled("drag-source");
});
after(async () => {
  source?.kill();
  await app?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

// The X window titled `title`, once it is shown.
const windowTitled = (title) =>
  eventually(async () => {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]);
    const ids = stdout.split("\n").filter(Boolean);
    assert.ok(ids.length > 0, `a window titled ${title}`);
    return ids[0];
  }, `the window ${title}`);

const page = (script, args = []) => app.session.execute(script, args);
const listening = (event) =>
  eventually(async () => assert.equal(await page("return window.__listening.has(arguments[0])", [event]), true), `the main page listening to ${event}`);
const logLines = async (prefix) => (await app.log()).split("\n").filter((line) => line.startsWith(prefix));

// Nothing of the main window lies over the update window's point, so a press or drop there is the
// update window's: it is raised before each.
const raiseUpdate = () => run("xdotool", ["windowraise", updateWindow]);

// The middle of the first element `css` names, in the main page's coordinates.
const boxOf = (css) =>
  eventually(async () => {
    const box = await page(
      `const r = document.querySelector(arguments[0])?.getBoundingClientRect();
       return r && r.width > 0 ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;`,
      [css],
    );
    assert.ok(box, `${css} shown`);
    return box;
  }, `${css} shown`);

// One drag of the source's files to the screen point `to` through `via`, repeated until the test log
// shows the drop of `window` (a drag can be lost on a loaded machine); answers how many drops it
// took, which is one unless the X server lost a drag.
async function dragTo(window, via, to) {
  const seen = async () => (await logLines(`drag-drop ${window} {"type":"drop"`)).length;
  const before = await seen();
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const moves = [[SOURCE_AT.x + 50, SOURCE_AT.y + 50], [SOURCE_AT.x + 30, SOURCE_AT.y + 60], ...via, to];
    await run("xdotool", ["mousemove", String(moves[0][0]), String(moves[0][1]), "mousedown", "1"]);
    for (const [x, y] of moves.slice(1)) await run("xdotool", ["mousemove", String(Math.round(x)), String(Math.round(y)), "sleep", "0.05"]);
    await run("xdotool", ["mouseup", "1"]);
    const done = Date.now() + 3000;
    while (Date.now() < done) {
      if ((await seen()) > before) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  assert.fail(`no drop on the ${window} window: ${(await app.log()).slice(-2000)}`);
}

const onUpdate = (x, y) => [UPDATE_AT.x + x, UPDATE_AT.y + y];
// The way to the update window stays right of the main window; the way to the main window stays
// above the update window.
const viaUpdate = [onUpdate(600, 100)];
const viaMain = [[1300, 60], [1000, 60]];

test("the back button pressed over the update window leaves the main window's changed Edit tab as it was", async () => {
  await app.open(`/skills/${encodeURIComponent(":deploy-helper")}`, "skill-page");
  await app.session.click(await app.elementAt("//button[@role='tab'][normalize-space(.)='Edit']", "the Edit tab"));
  const body = await app.element("textarea[aria-label='SKILL.md body']", "the SKILL.md body");
  await eventually(async () => assert.equal(await app.session.property(body, "value"), "Body.\n"), "the body in the editor");
  await app.session.type(body, "Unsaved words.");
  const typed = "Body.\nUnsaved words.";
  await eventually(async () => assert.equal(await app.session.property(body, "value"), typed), "the unsaved text in the editor");
  await app.elementAt("//button[@role='tab'][normalize-space(.)='Edit •']", "the Edit tab marked changed");
  await listening("history-button");
  const at = await page("return location.href");

  await raiseUpdate();
  await run("xdotool", ["mousemove", "--window", updateWindow, "300", "300", "click", "8"]);
  await eventually(async () => assert.deepEqual(await logLines("history-button "), ['history-button update {"step":-1}']), "the update window took the press");
  // The forward button over the main window (clear of the update window), where no page lies
  // ahead: heard, and no step.
  await run("xdotool", ["mousemove", "--window", mainWindow, "400", "400", "click", "9"]);
  const heard = () => page("return window.__heard.filter(([name]) => name === 'history-button').map(([, payload]) => payload.step)");
  await eventually(async () => assert.ok((await heard()).includes(1), "the press over the main window heard"), "the main page hearing its own press");
  assert.deepEqual(await heard(), [1], "the main page heard no press of the update window");
  assert.equal(await page("return location.href"), at, "the main page took no step");
  assert.equal(await page("return document.querySelector(\"textarea[aria-label='SKILL.md body']\")?.value"), typed, "the unsaved text kept");
});

test("a file dropped on the update window reaches no terminal of the main window", async () => {
  const folder = join(scratch, "project");
  await mkdir(folder, { recursive: true });
  const project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  const session = (await app.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  assert.ok(session, "the terminal made");
  await app.open(`/projects/${project.id}/session/${session.id}`, "terminal-view");
  await app.element(`[data-testid="terminal-view"][data-ready="${session.id}"]`, "the terminal ready");
  await listening("drag-drop");
  const terminal = await boxOf('[data-testid="terminal-view"]');
  // A point of the update window whose place in the main page lies on the terminal: the main page
  // would look the update window's position up in its own page.
  const inside = { x: Math.min(terminal.left + 60, 700), y: Math.min((terminal.top + terminal.bottom) / 2, 600) };
  assert.ok(inside.x < terminal.right && inside.y > terminal.top, `the update window's point ${JSON.stringify(inside)} lies over the terminal`);

  await raiseUpdate();
  await dragTo("update", viaUpdate, onUpdate(inside.x, inside.y));
  // The same files dropped on the main window's terminal, clear of the update window.
  await page("window.__mark = true");
  await dragTo("main", viaMain, [Math.min((terminal.left + terminal.right) / 2, UPDATE_AT.x - 40), (terminal.top + terminal.bottom) / 2]);
  const typed = () => page("return window.__typed.filter((data) => data.includes(arguments[0]))", [DROPPED_NAME]);
  await eventually(async () => assert.equal((await typed()).length > 0, true), "the drop on the main window typed its path");
  await expectOneDropHeard();
  assert.equal((await typed()).length, 1, "only the main window's drop typed the path");
  assert.equal(await page("return window.__litBefore"), 0, "no drop cover came up for the update window's drag");
});

// Once the main window's own drop has reached its page, so has any of the update window's before it.
const expectOneDropHeard = async () => {
  const drops = () => page("return window.__heard.filter(([name, payload]) => name === 'drag-drop' && payload?.type === 'drop').length");
  await eventually(async () => assert.equal((await drops()) > 0, true), "the main window's drop heard by its page");
  assert.equal(await drops(), 1, "the main page heard the main window's drop alone");
};

test("a file dragged onto the update window lights and fills no drop zone of the main window", async () => {
  await app.open("/image-converter", "image-converter");
  await listening("drag-drop");
  await raiseUpdate();
  await dragTo("update", viaUpdate, onUpdate(300, 300));
  const zone = await boxOf('[data-testid="image-converter"]');
  await page("window.__mark = true");
  await dragTo("main", viaMain, [Math.min((zone.left + zone.right) / 2, UPDATE_AT.x - 40), Math.min(zone.top + 120, 400)]);
  const items = () => page("return document.querySelectorAll('[data-testid=\"batch-item\"]').length");
  await eventually(async () => assert.equal(await items() > 0, true), "the main window's drop added the picture");
  await expectOneDropHeard();
  assert.equal(await items(), 1, "the picture added once");
  assert.equal(await page("return window.__litBefore"), 0, "the drop zone did not light for the update window's drag");
});
