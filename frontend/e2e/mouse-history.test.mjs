// engines: chromium webkitgtk
// The mouse's back and forward buttons, pressed as a mouse presses them (in the real window through
// the X server, whose buttons 8 and 9 WebKitGTK hands the page as a plain primary press): one step
// through the history over a page, over a page's button (which stays unpressed) and over a focused
// terminal; nothing under a dialog or the palette.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startDriver } from "./driver.mjs";

let app;
let folder;
let terminalPage;
before(async () => {
  app = await startDriver();
  await app.setViewportSize({ width: 1200, height: 800 });
  folder = await mkdtemp(join(tmpdir(), "corvexa-mouse-history-"));
  const project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  const session = (await app.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  assert.ok(session, "the terminal made");
  terminalPage = `/projects/${project.id}/session/${session.id}`;
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const path = () => app.evaluate(() => location.pathname);
const expectPath = (want, what) => eventually(async () => assert.equal(await path(), want), what);

// The middle of the first element `css` names, in the page's coordinates.
const middleOf = (css) =>
  eventually(async () => {
    const box = await app.evaluate((selector) => {
      const el = document.querySelector(selector);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
    }, css);
    assert.ok(box, `${css} shown`);
    return box;
  }, `${css} shown`);

// Opens `pages` one after another within one document (the first one loaded, each next one by its
// settings link), so the page's own counters live through the steps; waits until the page hears the
// window's history buttons.
async function through(...pages) {
  await app.open(pages[0], "sidebar");
  for (const next of pages.slice(1)) {
    await app.page.locator(`a[href="${next}"]`).first().click();
    await expectPath(next, `${next} opened by its link`);
  }
  await listening();
}

// The real window tells the page of its history buttons by an event, which reaches a document only
// once it listens (a browser hands the page the buttons themselves).
const listening = async () => {
  if (app.engine !== "webkitgtk") return;
  await eventually(async () => assert.equal(await app.listening("history-button"), true), "the page listening to the history buttons");
};

const GENERAL = "/settings/general";
const APPEARANCE = "/settings/appearance";
const SHORTCUTS = "/settings/keyboard-shortcuts";

test("over a page, the back button goes one step back and the forward button one step forward", async () => {
  await through(GENERAL, APPEARANCE, SHORTCUTS);
  const at = await middleOf("main h1, main h2");
  await app.sideButton("back", at.x, at.y);
  await expectPath(APPEARANCE, "the back button one step back");
  await app.sideButton("back", at.x, at.y);
  await expectPath(GENERAL, "again one step back");
  await app.sideButton("forward", at.x, at.y);
  await expectPath(APPEARANCE, "the forward button one step forward");
  await app.sideButton("forward", at.x, at.y);
  await expectPath(SHORTCUTS, "again one step forward");
});

test("the back button over a page's button goes back and leaves the button unpressed", async () => {
  await through(GENERAL, APPEARANCE, SHORTCUTS);
  await app.evaluate(() => {
    window.__pressed = 0;
    window.__pointer = null;
    addEventListener("click", (event) => event.target.closest?.("[aria-label='Collapse sidebar']") && window.__pressed++, true);
    addEventListener("mousemove", (event) => (window.__pointer = [event.clientX, event.clientY]), true);
  });
  const button = await middleOf("[aria-label='Collapse sidebar']");
  await app.sideButton("back", button.x, button.y);
  await expectPath(APPEARANCE, "the back button one step back");
  // Once the pointer's next move has reached the page, so has anything the press made of it.
  await app.pointerTo(600, 400);
  await eventually(async () => assert.deepEqual(await app.evaluate(() => window.__pointer), [600, 400]), "the pointer's move heard");
  assert.deepEqual(
    await app.evaluate(() => [window.__pressed, document.querySelector("[data-testid=sidebar]").getAttribute("data-collapsed")]),
    [0, "false"],
    "the collapse button not pressed",
  );
  await app.sideButton("forward", button.x, button.y);
  await expectPath(SHORTCUTS, "the forward button back again");
});

// Where the palette's dimmed backdrop shows beside it, left of its box.
const besideThePalette = () =>
  eventually(async () => {
    const at = await app.evaluate(() => {
      const r = document.querySelector("[cmdk-root]")?.getBoundingClientRect();
      if (!r || r.left < 20) return null;
      const point = { x: r.left / 2, y: r.top + r.height / 2 };
      return document.elementFromPoint(point.x, point.y)?.hasAttribute("data-palette-backdrop") ? point : null;
    });
    assert.ok(at, "the backdrop shown beside the palette");
    return at;
  }, "the backdrop shown beside the palette");

// Under or beside each layer a press of the back button is let go by: it takes no step and leaves
// the layer open, so the forward button pressed once the layer has closed goes on from where it was.
const LAYERS = [
  ["under a dialog", "Control+/", "[aria-modal=true]", () => middleOf("[aria-modal=true]")],
  ["under the palette", "Control+k", "[cmdk-root]", () => middleOf("[cmdk-root] input")],
  ["beside the palette", "Control+k", "[cmdk-root]", besideThePalette],
];
for (const [where, opener, shown, point] of LAYERS) {
  test(`${where} the back button does nothing`, async () => {
    await through(GENERAL, APPEARANCE, SHORTCUTS);
    const page = await middleOf("main h1, main h2");
    await app.sideButton("back", page.x, page.y);
    await expectPath(APPEARANCE, "one step back first");
    await app.strokes(opener);
    const at = await point();
    await app.sideButton("back", at.x, at.y);
    await app.strokes("Escape");
    await eventually(async () => assert.equal(await app.evaluate((css) => document.querySelector(css) === null, shown), true), `the layer closed by Escape`);
    await app.sideButton("forward", page.x, page.y);
    await expectPath(SHORTCUTS, `the forward button going on from ${APPEARANCE}, where the back button ${where} left it`);
  });
}

test("over a focused terminal the back button goes back", async () => {
  await through(APPEARANCE);
  await app.goto(terminalPage);
  await app.page.locator(".xterm").first().waitFor();
  await listening();
  const terminal = await middleOf(".xterm");
  await app.page.locator(".xterm").first().click();
  await eventually(async () => assert.equal(await app.evaluate(() => !!document.activeElement?.closest(".xterm")), true), "the terminal focused");
  await app.sideButton("back", terminal.x, terminal.y);
  await expectPath(APPEARANCE, "the back button one step back from the terminal");
  // (The step loaded the page's document again.)
  await listening();
  await app.sideButton("forward", terminal.x, terminal.y);
  await expectPath(terminalPage, "the forward button back to the terminal");
});
