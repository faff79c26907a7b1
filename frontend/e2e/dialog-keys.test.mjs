// engines: chromium webkitgtk
// The keys while a dialog is shown, typed as a keyboard sends them (in the real window through the X
// server, where Shift+Tab is X's ISO_Left_Tab): Tab and Shift+Tab go round every dialog of the
// program one control a press and wrap, and the page under the approval dialog or the palette hears
// none of its keys, the find bar's and its own shortcuts included.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, startDriver } from "./driver.mjs";
import { askApproval } from "./harness.mjs";

const run = promisify(execFile);
const SLEEPER = "dialog-keys-sleeper";

const skillMd = (name, body) => `---\nname: ${name}\ndescription: Reads PDF files\n---\n${body}`;

let app;
let endpoint;
let project;
let folder;
before(async () => {
  app = await startDriver({
    // One skill in two agents' folders whose copies differ: its page offers every skill dialog.
    async prepareHome(home) {
      for (const [agent, body] of [[".claude", "Claude copy.\n"], [".codex", "Codex copy, older.\n"]]) {
        await mkdir(join(home, agent, "skills", "pdf-tools"), { recursive: true });
        await writeFile(join(home, agent, "skills", "pdf-tools", "SKILL.md"), skillMd("pdf-tools", body));
      }
    },
  });
  await app.setViewportSize({ width: 1200, height: 800 });
  folder = await mkdtemp(join(tmpdir(), "corvexa-dialog-keys-"));
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  dev:\n    command: sleep 30\n");
  project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  let status = (await app.invoke("mcp_status")).ok;
  if (!status.running) {
    await app.invoke("mcp_set_settings", { settings: { enabled: true } });
    status = (await app.invoke("mcp_status")).ok;
  }
  assert.equal(status.running, true, JSON.stringify(status));
  endpoint = JSON.parse(await readFile(status.endpointFile, "utf8"));
  // A running process, so that closing the window asks first.
  const spawned = await app.invoke("process_spawn", {
    options: { id: SLEEPER, projectId: "p1", kind: "command", name: "dialog keys sleeper", command: "/bin/sleep", args: ["600"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  await app.open("/", "home-page");
  if (app.engine === "webkitgtk") {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Corvexa$"]);
    await run("xdotool", ["windowfocus", "--sync", stdout.split("\n").filter(Boolean)[0]]).catch(() => undefined);
  }
});

after(async () => {
  if (app?.engine === "webkitgtk") await run("xdotool", ["keyup", "ctrl", "shift", "alt"]).catch(() => undefined);
  await app?.invoke("process_stop", { id: SLEEPER, force: true }).catch(() => {});
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const page = () => app.page;
const keys = (...chords) => app.strokes(...chords);

// An outside agent's change, held by the core until the user answers.
const askAgent = () => askApproval(endpoint, "command_add", { projectId: project.id, name: "added by an agent", command: "echo hi" });

// A dialog that the core asks for (the approval, the quit dialog) hears of it only once it listens.
async function listening(names, what) {
  await eventually(
    async () => assert.equal(await app.evaluate((names) => names.every((name) => window.__corvexaBridge?.listening?.(name) ?? true), names), true),
    `${what} listening`,
  );
}
const approvalListening = () => listening(["mcp-approval-request", "mcp-approval-resolved"], "the approval dialog");

// The element that holds the dialog `holder` names: a Modal's dialog, or the palette's backdrop.
const MODAL = "[role=dialog][aria-modal=true]";
const PALETTE = "[data-palette-backdrop]";

// Notes, in the page, the controls of the shown dialog that the engine itself gives the focus to and
// Tab reaches (a tab index of 0 or more), in document order: each is focused once, and the focus
// goes back where it was. Answers their names.
const takeRing = (holder) =>
  app.evaluate((selector) => {
    const root = document.querySelector(selector);
    const was = document.activeElement;
    const ring = [...root.querySelectorAll("*")].filter((el) => {
      if (!(el instanceof HTMLElement) || el.tabIndex < 0) return false;
      el.focus({ preventScroll: true });
      return document.activeElement === el;
    });
    was?.focus({ preventScroll: true });
    window.__ring = ring;
    return ring.map((el) => el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) || el.getAttribute("placeholder") || el.tagName);
  }, holder);

// Where the focus is among the ring's controls (-1: elsewhere), and what holds it.
const ringLook = () =>
  app.evaluate(() => {
    const focused = document.activeElement;
    return {
      index: window.__ring.indexOf(focused),
      focused: focused ? focused.getAttribute("aria-label") || focused.textContent.trim().slice(0, 30) || focused.tagName : null,
    };
  });

// Presses `chord` once more than the ring has controls: each press moves the focus one `step` on,
// the last back to where the first press went.
async function goRound(what, ring, chord, step) {
  let at = (await ringLook()).index;
  for (let press = 1; press <= ring.length + 1; press++) {
    const want = at === -1 ? (step > 0 ? 0 : ring.length - 1) : (((at + step) % ring.length) + ring.length) % ring.length;
    await keys(chord);
    await eventually(async () => {
      const now = await ringLook();
      assert.equal(now.index, want, `on ${ring[want]} (focus on ${now.focused})`);
    }, `${what}: ${chord} ${press} of ${ring.length + 1} onto control ${want + 1} of ${ring.length}, ${ring[want]}`);
    at = want;
  }
}

async function shownIn(selector, what) {
  await eventually(async () => assert.equal(await app.evaluate((s) => document.querySelector(s) !== null, selector), true), what);
}
async function goneFrom(selector, what) {
  await eventually(async () => assert.equal(await app.evaluate((s) => document.querySelector(s) === null, selector), true), what);
}

async function openSkillAction(item, install = "claude:user/pdf-tools") {
  await app.goto(`/skills/${encodeURIComponent(":pdf-tools")}?install=${encodeURIComponent(install)}`);
  await page().getByRole("button", { name: "⋯ Actions" }).click();
  await page().getByRole("menuitem", { name: item }).click();
}

// Every dialog the program shows: how it opens, with the controls it offers then, and the holder of
// its controls. Each is closed by Escape.
const DIALOGS = [
  ["the quit dialog", MODAL, async () => {
    await app.open("/", "home-page");
    await listening(["app://quit-requested"], "the quit dialog");
    await app.requestClose();
    await shownIn("[data-testid=quit-dialog]", "the quit dialog");
  }],
  ["the approval dialog", MODAL, async () => {
    await app.open("/", "home-page");
    await approvalListening();
    const call = askAgent();
    await shownIn("[data-testid=approval-dialog]", "the approval dialog");
    return call;
  }],
  ["the keyboard shortcuts overlay", MODAL, async () => {
    await app.open("/", "home-page");
    await keys("Control+/");
    await shownIn("[role=dialog] [data-shortcut]", "the shortcuts overlay");
  }],
  ["the command palette", PALETTE, async () => {
    await app.open("/", "home-page");
    await keys("Control+k");
    await shownIn("[cmdk-input]", "the palette");
  }],
  ["New skill", MODAL, async () => {
    await app.goto("/skills");
    await page().getByTestId("skill-card").first().waitFor();
    await page().getByRole("button", { name: "+ New", exact: true }).click();
    // With a name, Create can be pressed too.
    await page().getByRole("textbox", { name: "Name" }).fill("ring-skill");
    await eventually(async () => assert.equal(await page().getByRole("button", { name: "Create", exact: true }).isEnabled(), true), "Create enabled");
  }],
  ["Install a skill", MODAL, async () => {
    await app.goto("/skills?install=1");
    await shownIn("[aria-label='Install source']", "the install dialog");
  }],
  ["Duplicate skill", MODAL, async () => {
    await openSkillAction("Duplicate…");
    await shownIn("[role=dialog] input", "the duplicate dialog");
  }],
  ["Copy to agent", MODAL, async () => {
    await openSkillAction("Copy to agent…");
    await shownIn("[role=dialog] input[type=radio]", "the copy dialog");
  }],
  ["Resolve drift", MODAL, async () => {
    // (From the older copy: the other is its source.)
    await openSkillAction("Resolve drift…", "codex:user/pdf-tools");
    await shownIn("[data-testid=drift-dialog] input[type=checkbox]", "the drift dialog's files");
  }],
];

for (const [what, holder, open] of DIALOGS) {
  test(`Tab and Shift+Tab go round ${what} one control a press, every control once, and wrap`, async () => {
    const call = await open();
    const ring = await eventually(async () => {
      const ring = await takeRing(holder);
      assert.ok(ring.length > 0, "a control to focus");
      return ring;
    }, `${what}: its controls`);
    await goRound(what, ring, "Tab", 1);
    await goRound(what, ring, "Shift+Tab", -1);
    await keys("Escape");
    await goneFrom(holder, `${what} closed by Escape`);
    if (call) assert.equal((await call.answer).isError, true, "Escape denied the change");
  });
}

// What the page under a dialog could have done with a key: the find bar, the palette, the notes.
const pageState = () =>
  app.evaluate(() => ({
    find: document.querySelector("[data-testid=find-in-page]") !== null,
    palette: document.querySelector("[cmdk-root]") !== null,
    dialog: document.querySelector("[role=dialog]") !== null,
    notes: document.querySelectorAll("[data-testid=notepad] [role=tab]").length,
  }));
async function expectPage(want, what) {
  return eventually(async () => {
    const now = await pageState();
    for (const [key, value] of Object.entries(want)) assert.equal(now[key], value, `${key} (${JSON.stringify(now)})`);
    return now;
  }, what);
}

// The layers that cover the page, each with the keys typed under it: none may reach the page. The
// palette's own chord closes it, so it is typed only under the approval.
const COVERS = [
  ["the approval dialog", ["Control+f", "Control+n", "Control+k"], async () => {
    await approvalListening();
    const call = askAgent();
    await expectPage({ dialog: true }, "the approval dialog shown");
    return call;
  }],
  ["the command palette", ["Control+f", "Control+n"], async () => {
    await keys("Control+k");
    await expectPage({ palette: true }, "the palette shown");
  }],
];

for (const [what, typed, open] of COVERS) {
  test(`under ${what} the page hears no key: ${typed.join(", ")} open no find bar and make no note`, async () => {
    await app.open("/notepad", "notepad");
    const { notes } = await expectPage({ find: false, palette: false, dialog: false }, "the notepad, nothing over it");
    const call = await open();
    await keys(...typed);
    // Escape, typed after them, closes the layer: by then every key before it had its effect.
    await keys("Escape");
    await expectPage({ dialog: false, palette: false, find: false, notes }, `${what} closed by Escape, no find bar opened, no note made under it`);
    if (call) assert.equal((await call.answer).isError, true, "Escape denied the change");
    // The same keys with nothing over the page do reach it.
    await keys("Control+f");
    await expectPage({ find: true }, "Ctrl+F opening the find bar on the uncovered page");
    await keys("Escape");
    await expectPage({ find: false }, "Escape closing the find bar");
    await keys("Control+n");
    await expectPage({ notes: notes + 1 }, "Ctrl+N making a note on the uncovered page");
  });
}
