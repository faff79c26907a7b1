// engines: chromium webkitgtk
// What the sidebar places at the pointer, as a user meets it in both engines: a right-click on a
// project or command row opens its menu with its corner at the pointer (moved left and up only to
// stay inside the window), whole and drawn above everything, at the window's smallest size and a
// common one; the collapse button's tooltip goes once the button is clicked, and comes back when the
// pointer returns onto the button after Ctrl+B; a tip goes, or names what the pointer is over, when
// a shortcut changes the sidebar under a pointer at rest.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startDriver } from "./driver.mjs";

let app;
let folder;
let project;
const COMMANDS = Array.from({ length: 12 }, (_, i) => `c${String(i + 1).padStart(2, "0")}`);

before(async () => {
  app = await startDriver();
  folder = await mkdtemp(join(tmpdir(), "corvexa-pointer-layers-"));
  await writeFile(join(folder, "corvexa.yml"), `processes:\n${COMMANDS.map((id) => `  ${id}:\n    command: "true"\n`).join("")}`);
  project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  await app.invoke("project_sync_corvexa", { projectId: project.id });
  project = (await app.invoke("project_list")).ok.find((p) => p.id === project.id);
  assert.equal(project.commands.length, 12, JSON.stringify(project.commands));
});

after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const MENU = "[data-workspace-menu]";

// The row's box after it was scrolled into the sidebar's view, and the window's size.
const rowBox = (href) =>
  app.evaluate((wanted) => {
    const link = document.querySelector(`[data-testid=sidebar] a[href="${wanted}"]`);
    if (!link) return null;
    link.scrollIntoView({ block: "nearest" });
    const r = link.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, windowWidth: innerWidth, windowHeight: innerHeight };
  }, href);

// The open menu's box, and for points spread over it whether the menu is what is drawn there (not
// the sidebar or the page over a clipped menu).
const menuBox = () =>
  app.evaluate((css) => {
    const menus = document.querySelectorAll(css);
    if (menus.length !== 1) return null;
    const menu = menus[0];
    const r = menu.getBoundingClientRect();
    const points = [
      [r.left + 3, r.top + 3],
      [r.right - 3, r.top + 3],
      [r.left + 3, r.bottom - 3],
      [r.right - 3, r.bottom - 3],
      [r.left + r.width / 2, r.top + r.height / 2],
    ];
    const hidden = points.filter(([x, y]) => !menu.contains(document.elementFromPoint(x, y))).map((p) => p.map(Math.round));
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, height: r.height, hidden };
  }, MENU);

async function assertMenuAtPointer(href, reserve, what) {
  const row = await eventually(async () => {
    const box = await rowBox(href);
    assert.ok(box && box.height > 0, `${what} shown`);
    return box;
  }, `${what} in the sidebar`);
  const x = Math.round(row.left + Math.min(60, row.width / 2));
  const y = Math.round(row.top + row.height / 2);
  await app.mouse.click(x, y, { button: "right" });
  const menu = await eventually(async () => {
    const box = await menuBox();
    assert.ok(box, "one menu open");
    const left = Math.max(0, Math.min(x, row.windowWidth - 230));
    const top = Math.max(0, Math.min(y, row.windowHeight - Math.max(reserve, box.height)));
    assert.ok(Math.abs(box.left - left) <= 1, `the menu's left ${box.left} at ${left} (pointer x ${x})`);
    assert.ok(Math.abs(box.top - top) <= 1, `the menu's top ${box.top} at ${top} (pointer y ${y})`);
    assert.ok(box.right <= row.windowWidth && box.bottom <= row.windowHeight, `the menu inside the window: ${JSON.stringify(box)}`);
    assert.deepEqual(box.hidden, [], "every part of the menu drawn above what lies around it");
    return box;
  }, `${what}'s menu at the pointer`);
  await app.keyboard.press("Escape");
  await eventually(async () => assert.equal(await menuBox(), null), `${what}'s menu closed`);
  return menu;
}

for (const [width, height] of [
  [800, 600],
  [1280, 800],
]) {
  test(`at ${width}×${height} a right-click on a project or command row opens its menu at the pointer, whole and on top`, async () => {
    await app.setViewportSize({ width, height });
    // The project's page open: its rows are shown in the sidebar.
    await app.goto(`/projects/${project.id}`);
    const rows = await eventually(async () => {
      const hrefs = await app.evaluate(
        (prefix) => [...document.querySelectorAll(`[data-testid=sidebar] a[href^="${prefix}"]`)].map((a) => a.getAttribute("href")),
        `/projects/${project.id}/command/`,
      );
      assert.equal(hrefs.length, COMMANDS.length, "every command's row listed");
      return hrefs;
    }, "the project's rows in the sidebar");
    await assertMenuAtPointer(`/projects/${project.id}`, 400, "the project row");
    // Rows low in the list, down to the last.
    for (const index of [3, 6, 9, 10, 11]) await assertMenuAtPointer(rows[index], 180, `command row ${index + 1}`);
  });
}

// Waits until the sidebar is `collapsed` ("true" or "false") and its width has come to rest, so that
// a hover lands on the collapse button where it stays.
const sidebarAtRest = (collapsed) =>
  eventually(
    async () =>
      assert.deepEqual(
        await app.evaluate(() => {
          const nav = document.querySelector("[data-testid=sidebar]");
          return [nav?.getAttribute("data-collapsed"), nav ? nav.getAnimations().filter((a) => a.playState === "running").length : -1];
        }),
        [collapsed, 0],
      ),
    `the sidebar collapsed ${collapsed}, at rest`,
  );

test("the collapse button's tooltip goes once the button is clicked, and the button's next tooltip names what it now does", async () => {
  await app.setViewportSize({ width: 1280, height: 800 });
  await app.goto("/");
  const toggle = app.page.getByTestId("sidebar-toggle");
  const tip = app.page.getByTestId("sidebar-tooltip");
  const tips = () => app.evaluate(() => [...document.querySelectorAll("[data-testid=sidebar-tooltip]")].map((el) => el.textContent));
  const collapsed = () => app.evaluate(() => document.querySelector("[data-testid=sidebar]")?.getAttribute("data-collapsed"));
  for (const [before, now, label] of [
    ["false", "true", "Collapse sidebar (Ctrl+B)"],
    ["true", "false", "Expand sidebar (Ctrl+B)"],
  ]) {
    await sidebarAtRest(before);
    // Away first, so that the hover below is an entry into the button.
    await app.mouse.move(900, 500);
    await toggle.hover();
    await tip.waitFor();
    await eventually(async () => assert.deepEqual(await tips(), [label]), `the tooltip ${label}`);
    // A click with the pointer left where it is: the sidebar's width changes under it.
    await toggle.click();
    await eventually(async () => {
      assert.equal(await collapsed(), now, "the sidebar toggled");
      assert.deepEqual(await tips(), [], "no tooltip left over the page");
    }, `the tooltip gone after the click on "${label}"`);
  }
});

test("the collapse button's tooltip shows again when the pointer comes straight back onto it after Ctrl+B", async () => {
  await app.setViewportSize({ width: 1280, height: 800 });
  await app.goto("/");
  const toggle = app.page.getByTestId("sidebar-toggle");
  const tips = () => app.evaluate(() => [...document.querySelectorAll("[data-testid=sidebar-tooltip]")].map((el) => el.textContent));
  const collapsed = () => app.evaluate(() => document.querySelector("[data-testid=sidebar]")?.getAttribute("data-collapsed"));
  await app.mouse.move(900, 500);
  for (const [before, now, label, next] of [
    ["false", "true", "Collapse sidebar (Ctrl+B)", "Expand sidebar (Ctrl+B)"],
    ["true", "false", "Expand sidebar (Ctrl+B)", "Collapse sidebar (Ctrl+B)"],
  ]) {
    await sidebarAtRest(before);
    await toggle.hover();
    await eventually(async () => assert.deepEqual(await tips(), [label]), `the tooltip ${label}`);
    // The chord with the pointer left where it is: the button moves away under it.
    await app.strokes("Control+b");
    await eventually(async () => {
      assert.equal(await collapsed(), now, "the sidebar toggled");
      assert.deepEqual(await tips(), [], "the old tooltip gone");
    }, `the tooltip gone after Ctrl+B on "${label}"`);
    // From where the button was straight onto where it is now.
    await sidebarAtRest(now);
    await toggle.hover();
    await eventually(async () => assert.deepEqual(await tips(), [next]), `the tooltip ${next} on the button again`);
  }
});

// The sidebar's content changed under a pointer at rest (the engine sends no mouseover then): the
// tip is gone, or names what is now under the pointer. Each row: where it starts, the element whose
// tip shows, the chord, where the chord goes and what it does to the sidebar.
const ENTRIES = "[data-testid=sidebar] [data-sidebar-scroll]:not([role=navigation] *)";
const SETTINGS = "[data-testid=sidebar] [role=navigation][aria-label='Settings pages']";
const STILL_POINTER = [
  ["/", `${ENTRIES} [title='Collapse Data Tools']`, "Control+,", () => "/settings/general", "the settings' own list sliding in over it"],
  ["/settings/general", `${SETTINGS} a[href='/settings/appearance']`, "Alt+1", () => `/projects/${project.id}`, "the entries sliding back over the settings' list"],
  ["/", `${ENTRIES} [title='Collapse Data Tools']`, "Alt+1", () => `/projects/${project.id}`, "the list scrolled to the project"],
];
for (const [start, entry, chord, target, what] of STILL_POINTER) {
  test(`a sidebar tip goes with what it named when ${chord} on ${start} changes the sidebar under a still pointer: ${what}`, async () => {
    await app.setViewportSize({ width: 1280, height: 600 });
    await app.goto(start);
    await sidebarAtRest("false");
    await app.page.locator(entry).waitFor();
    const label = await app.page.locator(entry).getAttribute("title");
    // The entry at the top of its list, what lies above it scrolled out of view (so that the
    // keyboard's jump to a project brings the project back).
    const at = await app.evaluate((selector) => {
      const el = document.querySelector(selector);
      const area = el.closest("[data-sidebar-scroll]");
      if (area) area.scrollTop += el.getBoundingClientRect().top - area.getBoundingClientRect().top - 4;
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, entry);
    await app.pointerTo(900, 500);
    await app.pointerTo(at.x, at.y);
    const tips = () => app.evaluate(() => [...document.querySelectorAll("[data-testid=sidebar-tooltip]")].map((el) => el.textContent));
    await eventually(async () => assert.deepEqual(await tips(), [label]), `the tip ${label}`);
    await app.strokes(chord);
    await eventually(async () => assert.equal(await app.evaluate(() => location.pathname), target()), `${chord} opening ${target()}`);
    // What the pointer is over now, once the sidebar has come to rest.
    const under = () =>
      app.evaluate(({ x, y }) => {
        const el = document.elementFromPoint(x, y)?.closest("[title],[data-side-tip]");
        return el && !el.closest("[inert]") ? (el.getAttribute("data-side-tip") ?? el.getAttribute("title")) : null;
      }, at);
    await eventually(async () => {
      const running = await app.evaluate(() => document.querySelector("[data-testid=sidebar]").getAnimations({ subtree: true }).filter((a) => a.playState === "running").length);
      assert.equal(running, 0, "the sidebar at rest");
      assert.notEqual(await under(), label, `${what}, away from the pointer`);
      const name = await under();
      const shown = await tips();
      assert.ok(shown.length === 0 || (shown.length === 1 && shown[0] === name), `the tip ${JSON.stringify(shown)} gone or naming ${JSON.stringify(name)}`);
    }, `the tip after ${what}`);
  });
}
