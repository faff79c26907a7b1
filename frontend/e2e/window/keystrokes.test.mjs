// The keyboard in the real window, pressed as a user types: every stroke goes through the X server
// (xdotool), so the page hears what WebKitGTK makes of a keyboard's keys, not what WebDriver sends.
// Shift+Tab is X's ISO_Left_Tab there, which the engine names "Unidentified". Tab and Shift+Tab stay
// in each dialog in front, a covered approval is out of reach of every key, and every shortcut the
// keyboard-shortcuts overlay lists, with the keys a dialog answers, does what it says.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { startWindow, eventually, APP_ORIGIN } from "./harness.mjs";
import { askApproval } from "../harness.mjs";

const run = promisify(execFile);
const SLEEPER = "keyboard-sleeper";

let app;
let folder;
let endpoint;
let project;
before(async () => {
  app = await startWindow();
  await app.session.setWindowRect({ width: 1200, height: 800 });
  folder = await mkdtemp(join(tmpdir(), "corvexa-window-keyboard-"));
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  dev:\n    command: sleep 30\n");
  project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  await app.invoke("project_sync_corvexa", { projectId: project.id });
  project = (await app.invoke("project_list")).ok.find((p) => p.id === project.id);
  let status = (await app.invoke("mcp_status")).ok;
  if (!status.running) {
    await app.invoke("mcp_set_settings", { settings: { enabled: true } });
    status = (await app.invoke("mcp_status")).ok;
  }
  endpoint = JSON.parse(await readFile(status.endpointFile, "utf8"));
  // A running process, so that closing the window asks first.
  const spawned = await app.invoke("process_spawn", {
    options: { id: SLEEPER, projectId: "p1", kind: "command", name: "keyboard sleeper", command: "/bin/sleep", args: ["600"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  await openAt("/");
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Corvexa$"]);
  const id = stdout.split("\n").filter(Boolean)[0];
  await run("xdotool", ["windowfocus", "--sync", id]).catch(() => undefined);
});

after(async () => {
  await run("xdotool", ["keyup", "ctrl", "shift", "alt"]).catch(() => undefined);
  await app?.invoke("process_stop", { id: SLEEPER, force: true }).catch(() => {});
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const page = (script, args = []) => app.session.execute(script, args);

// Loads `path` and counts, from then on, the keys other than modifiers that reach the page.
async function openAt(path) {
  await app.session.navigate(APP_ORIGIN + path);
  await eventually(async () => (await page("return !!document.querySelector('[data-testid=sidebar]')")) === true, `the page ${path}`);
  await page(`window.__strokes = 0;
    addEventListener("keydown", (event) => { if (!["Control", "Shift", "Alt", "Meta"].includes(event.key)) window.__strokes++; }, true);`);
}

// Types `keys` (xdotool's names, e.g. "ctrl+k", "shift+Tab") one after another and waits until the
// page has heard each. `press` lets go of held modifiers for each stroke; `pressHeld` keeps the ones
// `hold` pressed.
async function typed(keys, clear) {
  const before = await page("return window.__strokes");
  await run("xdotool", ["key", ...(clear ? ["--clearmodifiers"] : []), ...keys]);
  await eventually(async () => assert.equal(await page("return window.__strokes"), before + keys.length), `the page hearing ${keys.join(" ")}`);
}
const press = (...keys) => typed(keys, true);
const pressHeld = (...keys) => typed(keys, false);
const hold = (modifier) => run("xdotool", ["keydown", modifier]);
const release = (modifier) => run("xdotool", ["keyup", modifier]);

const DIALOGS = {
  approval: "[data-testid=approval-dialog]",
  quit: "[data-testid=quit-dialog]",
  palette: "[data-testid=command-palette]",
  shortcuts: "[role=dialog] [data-shortcut]",
};

// The dialogs open, the one holding the focus and the focused control's place among the controls of
// that dialog (-1: the dialog itself), its name, and the controls' count.
const look = () =>
  page(
    `const dialogs = arguments[0];
     const FOCUSABLE = 'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';
     const holderOf = (name) => {
       const el = document.querySelector(dialogs[name]);
       return el && (el.closest("[role=dialog]") ?? el);
     };
     const open = Object.fromEntries(Object.keys(dialogs).map((name) => [name, !!document.querySelector(dialogs[name])]));
     const focused = document.activeElement;
     const name = Object.keys(dialogs).find((n) => open[n] && holderOf(n).contains(focused)) ?? null;
     const controls = name ? [...holderOf(name).querySelectorAll(FOCUSABLE)].filter((el) => el.getAttribute("tabindex") !== "-1") : [];
     return {
       ...open,
       focusIn: name,
       index: controls.indexOf(focused),
       count: controls.length,
       control: focused ? focused.getAttribute("aria-label") || focused.textContent.trim().slice(0, 40) || focused.tagName : null,
       path: location.pathname,
     };`,
    [DIALOGS],
  );

async function expectLook(want, what) {
  return eventually(async () => {
    const now = await look();
    for (const [key, value] of Object.entries(want)) assert.equal(now[key], value, key);
    return now;
  }, what);
}

// An outside agent's change, held by the core until the user answers.
const askAgent = () => askApproval(endpoint, "command_add", { projectId: project.id, name: "added by an agent", command: "echo hi" });

const OPEN = {
  quit: async () => {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Corvexa$"]);
    await run("python3", [new URL("./close-window.py", import.meta.url).pathname, stdout.split("\n").filter(Boolean)[0]]);
    await expectLook({ quit: true, focusIn: "quit", control: "Cancel" }, "the quit dialog with Cancel focused");
  },
  palette: async () => {
    await press("ctrl+k");
    await expectLook({ palette: true, focusIn: "palette" }, "the palette with its field focused");
  },
  approval: async () => {
    const call = askAgent();
    await expectLook({ approval: true, focusIn: "approval" }, "the approval dialog holding the focus");
    return call;
  },
  shortcuts: async () => {
    await press("ctrl+slash");
    await expectLook({ shortcuts: true, focusIn: "shortcuts" }, "the shortcuts overlay holding the focus");
  },
};

// Presses `key` once more than `name` has controls, each moving the focus one `step` round them and
// never out of the dialog.
async function cycle(name, key, step) {
  let now = await look();
  const count = now.count;
  assert.ok(count >= 1, `${name} has controls`);
  for (let i = 0; i <= count; i++) {
    const from = now.index === -1 ? (step > 0 ? -1 : 0) : now.index;
    await press(key);
    const want = (((from + step) % count) + count) % count;
    now = await expectLook({ focusIn: name, index: want }, `${key} ${i + 1} in the ${name} dialog, onto its control ${want + 1} of ${count}`);
  }
}

for (const name of ["quit", "palette", "approval", "shortcuts"]) {
  test(`Shift+Tab and Tab, as a keyboard sends them, go round the ${name} dialog and stay in it`, async () => {
    await openAt("/");
    const call = await OPEN[name]();
    await cycle(name, "shift+Tab", -1);
    await cycle(name, "Tab", 1);
    await press("Escape");
    await expectLook({ [name]: false }, `Escape closing the ${name} dialog`);
    if (call) assert.equal((await call.answer).isError, true, "Escape denied the change");
  });
}

test("with the quit dialog over an approval, no Tab, Shift+Tab or Enter reaches the approval", async () => {
  await openAt("/");
  const call = await OPEN.approval();
  await OPEN.quit();
  // The approval and the page under the quit dialog are out of reach, and hidden from screen readers.
  await eventually(
    async () =>
      assert.deepEqual(
        await page(`const approval = document.querySelector("[data-testid=approval-dialog]");
          return [!!approval.closest("[inert][aria-hidden=true]"), !!document.getElementById("root").closest("[inert][aria-hidden=true]")];`),
        [true, true],
      ),
    "the approval and the page covered",
  );
  await cycle("quit", "shift+Tab", -1);
  await cycle("quit", "Tab", 1);
  assert.equal(call.state.answered, false, "the agent still waits");
  // Back to Cancel, whose Enter closes the quit dialog; the approval then holds the focus on
  // itself, where Enter presses nothing.
  for (let i = 0; i < 4 && (await look()).control !== "Cancel"; i++) await press("shift+Tab");
  await expectLook({ focusIn: "quit", control: "Cancel" }, "Cancel focused");
  await press("Return");
  await expectLook({ quit: false, approval: true, focusIn: "approval", index: -1 }, "the quit dialog cancelled, the approval holding the focus");
  await press("Return");
  await press("Escape");
  const result = await call.answer;
  assert.equal(result.isError, true, `the agent denied, not approved: ${JSON.stringify(result)}`);
  assert.match(result.content[0].text, /denied/);
  await expectLook({ approval: false }, "the approval dialog closed");
});

// What the page shows, read for the shortcuts' checks.
const state = () =>
  page(`const active = document.activeElement;
    const nav = document.querySelector("[data-testid=sidebar]");
    const items = nav ? [...nav.querySelectorAll("[data-nav-item]")].filter((el) => !el.closest("[inert]")) : [];
    return {
      path: location.pathname,
      palette: !!document.querySelector("[cmdk-root]"),
      selected: document.querySelector("[cmdk-item][data-selected=true]")?.textContent.trim() ?? null,
      shortcuts: !!document.querySelector("[role=dialog] [data-shortcut]"),
      find: !!document.querySelector("[data-testid=find-in-page]"),
      findFocused: !!active?.matches("[placeholder='Search in page...']"),
      fontSize: document.documentElement.style.fontSize,
      collapsed: nav?.getAttribute("data-collapsed") ?? null,
      toast: [...document.querySelectorAll("[role=status]")].some((el) => el.textContent.includes("No agents waiting")),
      cards: document.querySelector("[role=listbox][aria-label='Recent pages']") ? [...document.querySelectorAll("[role=listbox][aria-label='Recent pages'] [role=option]")].findIndex((el) => el.getAttribute("aria-selected") === "true") : null,
      cardCount: document.querySelectorAll("[role=listbox][aria-label='Recent pages'] [role=option]").length,
      navIndex: items.indexOf(active),
      navCount: items.length,
      navExpanded: active?.hasAttribute("data-nav-toggle") ? active.getAttribute("aria-expanded") : null,
      inMain: !!active?.closest("#main-content"),
      dialogControl: active?.closest("[role=dialog]") ? active.textContent.trim() : null,
    };`);

async function expectState(want, what) {
  return eventually(async () => {
    const now = await state();
    for (const [key, value] of Object.entries(want)) assert.deepEqual(now[key], value, `${key} (${JSON.stringify(now)})`);
    return now;
  }, what);
}

// Each shortcut of the overlay: the keys it shows (outside macOS), and the strokes that check what
// it does, in this order.
const SHORTCUTS = [
  ["palette", ["Ctrl", "K"], async () => {
    await press("ctrl+k");
    await expectState({ palette: true }, "Ctrl+K opening the palette");
    const first = (await expectState({ palette: true }, "an entry selected")).selected;
    assert.ok(first, "an entry selected");
    await press("Down");
    const second = (await eventually(async () => {
      const now = await state();
      assert.notEqual(now.selected, first, "Down moved the selection");
      return now;
    }, "Down moving the selection")).selected;
    await press("Up");
    await expectState({ selected: first }, "Up moving it back");
    assert.ok(second);
    await press(..."shortcuts");
    await eventually(async () => assert.match((await state()).selected ?? "", /^Keyboard Shortcuts/), "the query narrowing the palette");
    await press("Return");
    await expectState({ palette: false, path: "/settings/keyboard-shortcuts" }, "Enter running the entry");
    await press("ctrl+k");
    await expectState({ palette: true }, "the palette again");
    await press("ctrl+k");
    await expectState({ palette: false }, "Ctrl+K closing it");
    await press("ctrl+k");
    await expectState({ palette: true }, "the palette once more");
    await press("Escape");
    await expectState({ palette: false }, "Escape closing it");
  }],
  ["shortcuts", ["Ctrl", "/"], async () => {
    await press("ctrl+slash");
    await expectState({ shortcuts: true }, "Ctrl+/ opening the overlay");
    // The dialog's own keys: Tab and Shift+Tab move, Enter on its link opens the settings page.
    await expectState({ dialogControl: "×" }, "the overlay's first control focused");
    await press("Tab");
    await expectState({ dialogControl: "Settings → Keyboard Shortcuts" }, "Tab onto the link");
    await press("shift+Tab");
    await expectState({ dialogControl: "×" }, "Shift+Tab back");
    await press("ctrl+slash");
    await expectState({ shortcuts: false }, "Ctrl+/ closing it");
    await press("ctrl+slash");
    await expectState({ dialogControl: "×" }, "the overlay again");
    await press("shift+Tab");
    await expectState({ dialogControl: "Settings → Keyboard Shortcuts" }, "Shift+Tab round to the link");
    await press("Return");
    await expectState({ shortcuts: false, path: "/settings/keyboard-shortcuts" }, "Enter on the link opening its page");
  }],
  ["settings", ["Ctrl", ","], async () => {
    await openAt("/");
    await press("ctrl+comma");
    await expectState({ path: "/settings/general" }, "Ctrl+, opening the settings");
  }],
  ["find", ["Ctrl", "F"], async () => {
    await press("ctrl+f");
    await expectState({ find: true, findFocused: true }, "Ctrl+F opening the find bar");
    await press("Escape");
    await expectState({ find: false }, "Escape closing it");
  }],
  ["font-up", ["Ctrl", "="], async () => {
    await press("ctrl+equal");
    await expectState({ fontSize: "15px" }, "Ctrl+= to 15 px");
    await press("ctrl+plus");
    await expectState({ fontSize: "16px" }, "Ctrl++ to 16 px");
  }],
  ["font-down", ["Ctrl", "-"], async () => {
    await press("ctrl+minus");
    await expectState({ fontSize: "15px" }, "Ctrl+- to 15 px");
  }],
  ["font-reset", ["Ctrl", "0"], async () => {
    await press("ctrl+0");
    await expectState({ fontSize: "14px" }, "Ctrl+0 back to 14 px");
  }],
  ["recent", ["Ctrl", "Tab"], async () => {
    await openAt("/settings/appearance");
    await openAt("/");
    await press("ctrl+Tab");
    await expectState({ path: "/settings/appearance", cards: null }, "a tap of Ctrl+Tab going back");
    await press("ctrl+shift+Tab");
    await expectState({ path: "/", cards: null }, "a tap of Ctrl+Shift+Tab going the other way");
    await hold("ctrl");
    try {
      await pressHeld("Tab");
      const { cardCount } = await expectState({ cards: 1 }, "the cards while Ctrl is held, the previous page's selected");
      await pressHeld("Tab");
      await expectState({ cards: 2 % cardCount }, "Tab moving to the next card");
      await pressHeld("shift+Tab");
      await expectState({ cards: 1 }, "Shift+Tab moving back");
    } finally {
      await release("ctrl");
    }
    await expectState({ cards: null, path: "/settings/appearance" }, "the chosen page opened on release");
  }],
  ["back", ["Alt", "←"], async () => {
    await press("alt+Left");
    await expectState({ path: "/" }, "Alt+← going back");
  }],
  ["forward", ["Alt", "→"], async () => {
    await press("alt+Right");
    await expectState({ path: "/settings/appearance" }, "Alt+→ going forward");
  }],
  ["attention", ["Ctrl", "`"], async () => {
    await press("ctrl+grave");
    await expectState({ toast: true }, "Ctrl+` telling no agent waits");
  }],
  ["toggle-sidebar", ["Ctrl", "B"], async () => {
    await openAt("/");
    await press("ctrl+b");
    await expectState({ collapsed: "true" }, "Ctrl+B collapsing the sidebar");
    await press("ctrl+b");
    await expectState({ collapsed: "false" }, "Ctrl+B expanding it");
  }],
  ["sidebar-prev", ["Ctrl", "Shift", "↑"], async () => {
    await press("ctrl+shift+Down", "ctrl+shift+Down", "ctrl+shift+Down");
    const at = (await eventually(async () => {
      const now = await state();
      assert.ok(now.navIndex > 0, `focus on a sidebar item past the first (${JSON.stringify(now)})`);
      return now;
    }, "the sidebar focused")).navIndex;
    await press("ctrl+shift+Up");
    await expectState({ navIndex: at - 1 }, "Ctrl+Shift+↑ one item up");
  }],
  ["sidebar-next", ["Ctrl", "Shift", "↓"], async () => {
    const at = (await state()).navIndex;
    await press("ctrl+shift+Down");
    await expectState({ navIndex: at + 1 }, "Ctrl+Shift+↓ one item down");
  }],
  ["sidebar-move", ["↑", "↓"], async () => {
    const at = (await state()).navIndex;
    await press("Down");
    await expectState({ navIndex: at + 1 }, "↓ one item down");
    await press("Up");
    await expectState({ navIndex: at }, "↑ one item up");
  }],
  ["sidebar-ends", ["Home", "End"], async () => {
    await press("End");
    const last = (await state()).navCount - 1;
    await expectState({ navIndex: last }, "End onto the last item");
    await press("Home");
    await expectState({ navIndex: 0 }, "Home onto the first item");
  }],
  ["sidebar-expand", ["→", "←"], async () => {
    // Down to the first section's head: ← folds it, → opens it; on an entry inside, ← jumps to it.
    let now = await state();
    for (let i = 0; i < 20 && now.navExpanded === null; i++) {
      await press("Down");
      now = await state();
    }
    await expectState({ navExpanded: "true" }, "an open section's head");
    const head = now.navIndex;
    await press("Left");
    await expectState({ navExpanded: "false", navIndex: head }, "← folding the section");
    await press("Right");
    await expectState({ navExpanded: "true", navIndex: head }, "→ opening it");
    await press("Down");
    await expectState({ navIndex: head + 1, navExpanded: null }, "↓ onto its first entry");
    await press("Left");
    await expectState({ navIndex: head, navExpanded: "true" }, "← from the entry onto its head");
  }],
  ["sidebar-open", ["Enter"], async () => {
    await press("End");
    const href = await page("return document.activeElement.getAttribute('href')");
    assert.ok(href, "the last item is a link");
    await press("Return");
    // (Settings opens its first page.)
    await eventually(async () => assert.ok((await state()).path.startsWith(href), `at ${href}`), "Enter opening the item");
  }],
  ["sidebar-leave", ["Esc"], async () => {
    await press("ctrl+shift+Down");
    await eventually(async () => assert.ok((await state()).navIndex >= 0), "the sidebar focused");
    await press("Escape");
    await expectState({ navIndex: -1, inMain: true }, "Esc back to the page");
  }],
  ["project-n", ["Alt", "1–9"], async () => {
    await press("alt+1");
    await expectState({ path: `/projects/${project.id}` }, "Alt+1 opening the first project");
  }],
  ["process-n", ["Ctrl", "1–9"], async () => {
    await press("ctrl+1");
    await expectState({ path: `/projects/${project.id}/command/${project.commands[0].id}` }, "Ctrl+1 opening the project's first process");
  }],
  ["new-terminal", ["Ctrl", "Shift", "T"], async () => {
    await press("ctrl+shift+t");
    await eventually(async () => {
      const { path } = await state();
      assert.match(path, new RegExp(`^/projects/${project.id}/session/[^/]+$`));
    }, "Ctrl+Shift+T opening a new terminal in the project");
  }],
];

test("every shortcut the overlay lists, typed on the keyboard, does what it says", async () => {
  await openAt("/");
  await press("ctrl+slash");
  const listed = await eventually(async () => {
    const rows = await page(`return [...document.querySelectorAll("[data-shortcut]")].map((row) => [row.getAttribute("data-shortcut"), [...row.querySelectorAll("kbd")].map((k) => k.textContent)])`);
    assert.ok(rows.length > 0, "the overlay's rows");
    return rows;
  }, "the overlay's shortcuts");
  await press("Escape");
  await expectState({ shortcuts: false }, "the overlay closed");
  const byId = new Map(SHORTCUTS.map(([id, keys]) => [id, keys]));
  assert.deepEqual(
    listed.map(([id, keys]) => [id, keys]).sort(),
    [...byId.entries()].sort(),
    "a case for every shortcut listed, with the keys it shows",
  );
  for (const [id, , check] of SHORTCUTS) {
    try {
      await check();
    } catch (error) {
      error.message = `${id}: ${error.message}`;
      throw error;
    }
  }
});
