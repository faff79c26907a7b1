// engines: chromium webkitgtk
// Two dialogs at once, as a user meets them: an outside agent's change waits in the approval dialog
// (it can arrive at any time) under or over the quit dialog, the command palette or the keyboard
// shortcuts overlay. Only the dialog in front takes Escape and Tab; closing it hands the keys and the
// focus to the one below, and the page scrolls again once the last one is gone, in whatever order
// they closed.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startDriver } from "./driver.mjs";
import { askApproval as askAgent } from "./harness.mjs";

let app;
let folder;
let endpoint;
let target;
const SLEEPER = "dialog-stack-sleeper";

before(async () => {
  app = await startDriver();
  await app.setViewportSize({ width: 1200, height: 800 });
  folder = await mkdtemp(join(tmpdir(), "corvexa-dialog-stack-"));
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  c1:\n    command: sleep 30\n");
  const project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  await app.invoke("project_sync_corvexa", { projectId: project.id });
  const command = (await app.invoke("project_list")).ok.find((p) => p.id === project.id).commands[0];
  target = { projectId: project.id, commandId: command.id };
  const status = (await app.invoke("mcp_status")).ok;
  assert.equal(status.running, true, JSON.stringify(status));
  endpoint = JSON.parse(await readFile(status.endpointFile, "utf8"));
  // A running command, so that closing the window asks first.
  const spawned = await app.invoke("process_spawn", {
    options: { id: SLEEPER, projectId: "p1", kind: "command", name: "stack sleeper", command: "/bin/sleep", args: ["600"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  await app.open("/", "home-page");
  // The approval dialog hears of a request only once it listens.
  await eventually(
    async () =>
      assert.equal(
        await app.evaluate(() => ["mcp-approval-request", "mcp-approval-resolved"].every((name) => window.__corvexaBridge?.listening?.(name) ?? true)),
        true,
      ),
    "the approval dialog listening",
  );
});

after(async () => {
  await app?.invoke("process_stop", { id: SLEEPER, force: true }).catch(() => {});
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// An outside agent's change call, held by the core until the user answers.
const askApproval = () => askAgent(endpoint, "command_remove", target);

const APPROVAL = "[data-testid=approval-dialog]";
const QUIT = "[data-testid=quit-dialog]";
const PALETTE = "[data-testid=command-palette]";
const SHORTCUTS = "[data-shortcut]";

// What is open, the control with the focus and the dialog holding it, and the body's overflow.
const look = () =>
  app.evaluate(
    ([approval, quit, palette, shortcuts]) => {
      const focused = document.activeElement;
      const holder = focused?.closest("[role=dialog], [data-palette-backdrop]");
      const named = (el) =>
        !el ? null : el.querySelector("[data-testid=approval-dialog]") ? "approval" : el.querySelector("[data-testid=quit-dialog]") ? "quit" : el.matches("[data-palette-backdrop]") ? "palette" : el.querySelector("[data-shortcut]") ? "shortcuts" : "other";
      return {
        approval: document.querySelector(approval) !== null,
        quit: document.querySelector(quit) !== null,
        palette: document.querySelector(palette) !== null,
        shortcuts: document.querySelector(shortcuts) !== null,
        focusIn: named(holder),
        control: focused ? focused.getAttribute("aria-label") || focused.textContent.trim().slice(0, 40) || focused.tagName : null,
        tag: focused?.tagName ?? null,
        overflow: document.body.style.overflow,
      };
    },
    [APPROVAL, QUIT, PALETTE, SHORTCUTS],
  );

// Waits until each dialog named in `want` is open (true) or closed (false), and the body's overflow
// is `want.overflow` when given.
async function expectOpen(want, what, options) {
  return eventually(async () => {
    const now = await look();
    for (const [name, value] of Object.entries(want)) assert.equal(now[name], value, name === "overflow" ? "the body's overflow" : `${name} ${value ? "open" : "closed"}`);
    return now;
  }, what, options);
}

async function focusIn(name, what) {
  await eventually(async () => assert.equal((await look()).focusIn, name), what);
}

const closed = { approval: false, quit: false, palette: false, shortcuts: false };

async function openApproval(extra = {}) {
  const call = askApproval();
  await expectOpen({ ...extra, approval: true }, "the approval dialog shown");
  await focusIn("approval", "the approval dialog taking the focus");
  return call;
}

async function openQuit(extra = {}) {
  await app.requestClose();
  await expectOpen({ ...extra, quit: true }, "the quit dialog shown");
  await eventually(async () => assert.equal((await look()).control, "Cancel"), "Cancel focused");
}

async function openPalette(extra = {}) {
  await eventually(async () => {
    if (!(await look()).palette) await app.keyboard.press("Control+k");
    await expectOpen({ ...extra, palette: true }, "the palette shown", { timeoutMs: 5000 });
    return true;
  }, "the command palette to open");
  await focusIn("palette", "the palette's field focused");
}

async function openShortcuts() {
  await eventually(async () => {
    if (!(await look()).shortcuts) await app.keyboard.press("Control+/");
    await expectOpen({ shortcuts: true }, "the overlay shown", { timeoutMs: 5000 });
    return true;
  }, "the shortcuts overlay to open");
}

// Escape with the dialog `front` in front: it alone closes, the agent is not answered unless it
// was the approval dialog, and the focus goes back into the one below.
async function escapeFront(front, below, call) {
  await app.keyboard.press("Escape");
  await expectOpen({ [front]: false, [below]: true, overflow: "hidden" }, `Escape closing the ${front} only, the page still held`);
  if (front !== "approval") {
    await focusIn(below, `the focus back in the ${below}`);
    assert.equal(call.state.answered, false, "the agent's request still waiting");
  }
}

async function denyWithEscape(call) {
  await app.keyboard.press("Escape");
  const result = await call.answer;
  assert.equal(result.isError, true, "Escape denied the change");
  assert.match(result.content[0].text, /denied/);
}

test("an approval under the quit dialog: Tab reaches every control of the quit dialog, one Escape closes only it", async () => {
  const found = (await look()).overflow;
  const call = await openApproval();
  await openQuit({ approval: true });
  const reached = [];
  for (let i = 0; i < 6 && !reached.includes("Quit and stop all"); i++) {
    const before = (await look()).control;
    await app.keyboard.press("Tab");
    reached.push(
      await eventually(async () => {
        const now = await look();
        assert.equal(now.focusIn, "quit", "the focus inside the quit dialog");
        assert.notEqual(now.control, before, "Tab moved the focus");
        return now.control;
      }, `Tab ${i + 1} moving the focus`),
    );
  }
  assert.ok(reached.includes("Quit and stop all"), `Tab reached ${JSON.stringify(reached)}`);
  await escapeFront("quit", "approval", call);
  await denyWithEscape(call);
  await expectOpen({ ...closed, overflow: found }, "both dialogs closed, the body as before");
});

// The dialog `name`, opened by `open`, then an approval over it: Escape denies the change, and the
// dialog below keeps showing with the focus back in it until its own Escape.
const underApproval = [
  ["the quit dialog", "quit", () => openQuit()],
  ["the palette", "palette", () => openPalette()],
  // (The shortcuts overlay cannot open over a dialog: its chord is not taken while one is shown.)
  ["the keyboard shortcuts overlay", "shortcuts", () => openShortcuts()],
];
for (const [what, name, open] of underApproval) {
  test(`${what} under an approval: Escape denies the change, ${what} stays with the focus until its own Escape`, async () => {
    await open();
    const call = await openApproval({ [name]: true });
    await denyWithEscape(call);
    await expectOpen({ approval: false, [name]: true }, `${what} still shown`);
    await focusIn(name, `the focus back in ${what}`);
    await app.keyboard.press("Escape");
    await expectOpen(closed, `${what} closed`);
  });
}

test("an approval under the palette: Escape closes the palette only, the request waits on", async () => {
  const call = await openApproval();
  // The window hears no Ctrl+K while a dialog is shown; the palette opens over it as the home page's
  // search button opens it.
  await app.evaluate(() => window.dispatchEvent(new Event("corvexa:open-command-palette")));
  await expectOpen({ approval: true, palette: true }, "the palette shown over the approval");
  await focusIn("palette", "the palette's field focused");
  await escapeFront("palette", "approval", call);
  await denyWithEscape(call);
  await expectOpen(closed, "both closed");
});

test("an approval arriving while the page switcher shows its cards takes the keys: the switcher gives up, Tab stays in the approval", async () => {
  await app.open("/settings/appearance", "sidebar");
  await eventually(
    async () => assert.match(await app.evaluate(() => localStorage.getItem("corvexa-recent-pages") ?? ""), /settings\/appearance/),
    "the settings page's visit recorded",
  );
  await app.open("/", "home-page");
  const cards = () => app.evaluate(() => document.querySelector("[role=listbox][aria-label='Recent pages']") !== null);
  await app.keyboard.down("Control");
  try {
    await app.keyboard.press("Tab");
    await eventually(async () => assert.equal(await cards(), true), "the switcher's cards");
    const call = askApproval();
    await expectOpen({ approval: true }, "the approval dialog shown");
    await eventually(async () => assert.equal(await cards(), false), "the switcher given up under the approval");
    await app.keyboard.press("Tab");
    await eventually(async () => {
      const now = await look();
      assert.equal(now.focusIn, "approval", "the focus inside the approval dialog");
      assert.equal(now.tag, "BUTTON", "Tab went to a control of the approval dialog");
    }, "Tab kept in the approval dialog");
    await app.keyboard.up("Control");
    assert.equal(await app.evaluate(() => location.pathname), "/", "releasing Ctrl opened no page");
    await denyWithEscape(call);
  } finally {
    await app.keyboard.up("Control");
  }
  await expectOpen(closed, "the approval dialog closed");
});

test("the body scrolls again once the approval was withdrawn under the quit dialog and the quit dialog cancelled", async () => {
  const found = (await look()).overflow;
  const call = await openApproval();
  await openQuit({ approval: true });
  call.hangUp();
  await expectOpen({ approval: false, quit: true, overflow: "hidden" }, "the withdrawn request's dialog gone, the page still held");
  await eventually(async () => assert.equal((await look()).control, "Cancel"), "the focus kept on the quit dialog");
  await app.keyboard.press("Escape");
  await expectOpen({ ...closed, overflow: found }, "the quit dialog cancelled, the body's overflow as before the first dialog");
});
