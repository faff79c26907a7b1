// engines: chromium webkitgtk
// Each overlay that dims or blurs what lies behind it (the palette, the Ctrl+Tab switcher, the quit
// dialog, the approval dialog, the keyboard shortcuts overlay) changes the sidebar and the page only
// while it is shown, and leaves them as it found them once it closes: the computed style of every
// element behind it is read before and after, in the engine users run as in Chromium.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startDriver } from "./driver.mjs";
import { askApproval } from "./harness.mjs";
import { assertRingsRoundDialog } from "./focus-ring.mjs";

let app;
let folder;
before(async () => {
  app = await startDriver();
  await app.setViewportSize({ width: 1200, height: 800 });
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// What an overlay may change of the elements behind it: the sidebar, the page and the rest of the
// application area, the status bar, and the body (a modal stops its scrolling while open).
const behind = () =>
  app.evaluate(() => {
    const overlay = "[data-palette-backdrop], [data-switcher-backdrop]";
    const elements = [...document.querySelector(".app").children].filter((el) => !el.matches(overlay));
    elements.push(document.querySelector("[data-testid=status-bar]"), document.body);
    return Object.fromEntries(
      elements.map((el) => {
        const style = getComputedStyle(el);
        const name = el === document.body ? "body" : el.getAttribute("data-testid") || el.id || el.tagName.toLowerCase();
        return [name, { filter: style.filter, opacity: style.opacity, visibility: style.visibility, overflow: style.overflow, pointerEvents: style.pointerEvents }];
      }),
    );
  });

const filters = async () => Object.fromEntries(Object.entries(await behind()).map(([name, style]) => [name, style.filter]));
const shown = (css) => app.evaluate((selector) => document.querySelector(selector) !== null, css);
const path = () => app.evaluate(() => location.pathname);

async function waitShown(css, what) {
  await eventually(async () => assert.equal(await shown(css), true), what);
}

// Once the overlay `css` is gone, every element behind it is as it was in `found`.
async function assertLeftAsFound(css, found, what) {
  await eventually(async () => {
    assert.equal(await shown(css), false, `${what} closed`);
    assert.deepEqual(await behind(), found);
  }, `the page as ${what} found it`);
}

// The sidebar and the page blurred by `filter` while the overlay shows; the status bar, a layer of
// its own, is only dimmed.
async function assertBlurredBehind(filter, what) {
  await eventually(async () => {
    const now = await filters();
    assert.equal(now.sidebar, filter, "the sidebar");
    assert.equal(now["main-content"] ?? now.main, filter, "the page");
    assert.equal(now["status-bar"], "none", "the status bar");
  }, `the sidebar and the page blurred behind ${what}`);
}

async function openPalette() {
  await eventually(async () => {
    if (await shown("[data-testid=command-palette]")) return true;
    await app.keyboard.press("Control+k");
    await eventually(async () => assert.equal(await shown("[data-testid=command-palette] input"), true), "the palette's field", { timeoutMs: 5000 });
    return true;
  }, "the command palette to open");
  await eventually(
    async () => assert.equal(await app.evaluate(() => document.activeElement?.matches("[data-testid=command-palette] input") ?? false), true),
    "the palette's field focused",
  );
}

test("the palette blurs the sidebar and the page while open, and neither once Escape or Enter closed it", async () => {
  await app.open("/", "home-page");
  const found = await behind();
  assert.deepEqual(Object.values(found).map((style) => style.filter).filter((filter) => filter !== "none"), [], "nothing blurred at first");

  await openPalette();
  await assertBlurredBehind("blur(8px)", "the palette");
  await app.keyboard.press("Escape");
  await assertLeftAsFound("[data-testid=command-palette]", found, "the palette closed by Escape");

  // Enter runs the entry: a new page, the sidebar as sharp as before.
  await openPalette();
  await app.keyboard.type("Regex Tester");
  await assertBlurredBehind("blur(8px)", "the palette");
  await app.keyboard.press("Enter");
  await eventually(async () => assert.equal(await path(), "/regex-tester"), "the Regex Tester opened");
  await assertLeftAsFound("[data-testid=command-palette]", found, "the palette closed by Enter");
});

test("the page switcher blurs the sidebar with the page while its cards show, and neither after", async () => {
  await app.open("/settings/appearance", "sidebar");
  await eventually(
    async () => assert.match(await app.evaluate(() => localStorage.getItem("corvexa-recent-pages") ?? ""), /settings\/appearance/),
    "the settings page's visit recorded",
  );
  await app.open("/", "home-page");
  const found = await behind();
  const cards = "[role=listbox][aria-label='Recent pages']";
  for (const close of ["release", "Escape"]) {
    await app.keyboard.down("Control");
    await app.keyboard.press("Tab");
    await waitShown(cards, "the switcher's cards");
    await assertBlurredBehind("blur(4px)", "the switcher");
    if (close === "Escape") await app.keyboard.press("Escape");
    await app.keyboard.up("Control");
    await assertLeftAsFound(cards, found, `the switcher closed by ${close === "release" ? "releasing Ctrl" : "Escape"}`);
    if (close === "release") {
      await eventually(async () => assert.equal(await path(), "/settings/appearance"), "the previous page opened on release");
      await app.open("/", "home-page");
    }
  }
});

test("the quit dialog and the keyboard shortcuts overlay leave the page as they found it", async () => {
  await app.open("/", "home-page");
  const found = await behind();

  const spawned = await app.invoke("process_spawn", {
    options: { id: "backdrop-sleeper", projectId: "p1", kind: "command", name: "backdrop sleeper", command: "/bin/sleep", args: ["60"] },
  });
  assert.ok(spawned.ok, JSON.stringify(spawned));
  try {
    // A pointer press first: the engine then rings focus moved by script as well.
    await app.mouse.click(600, 400);
    await app.requestClose();
    await waitShown("[data-testid=quit-dialog]", "the quit dialog");
    await eventually(async () => assert.equal((await behind()).body.overflow, "hidden"), "the page behind the dialog held still");
    const reached = await assertRingsRoundDialog(app, "the quit dialog");
    assert.ok(reached.some((control) => control.control === "Quit and stop all"), JSON.stringify(reached));
    await app.keyboard.press("Escape");
    await assertLeftAsFound("[data-testid=quit-dialog]", found, "the quit dialog cancelled");
  } finally {
    await app.invoke("process_stop", { id: "backdrop-sleeper", force: true });
  }

  await app.keyboard.press("Control+/");
  await waitShown("[data-shortcut]", "the keyboard shortcuts overlay");
  await app.keyboard.press("Escape");
  await assertLeftAsFound("[data-shortcut]", found, "the keyboard shortcuts overlay");
});

test("the approval dialog leaves the page as it found it once answered", async () => {
  folder = await mkdtemp(join(tmpdir(), "corvexa-backdrop-"));
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  c1:\n    command: sleep 30\n");
  const project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  await app.invoke("project_sync_corvexa", { projectId: project.id });
  const command = (await app.invoke("project_list")).ok.find((p) => p.id === project.id).commands[0];
  const status = (await app.invoke("mcp_status")).ok;
  assert.equal(status.running, true, JSON.stringify(status));
  const endpoint = JSON.parse(await readFile(status.endpointFile, "utf8"));

  await app.open("/", "home-page");
  const found = await behind();
  const { answer } = askApproval(endpoint, "command_remove", { projectId: project.id, commandId: command.id });
  await waitShown("[data-testid=approval-dialog]", "the approval dialog");
  await eventually(async () => assert.equal((await behind()).body.overflow, "hidden"), "the page behind the dialog held still");
  await eventually(
    async () => assert.equal(await app.evaluate(() => document.activeElement?.getAttribute("role")), "dialog"),
    "the dialog taking the focus",
  );
  await app.keyboard.press("Escape");
  assert.equal((await answer).isError, true, "Escape denied the change");
  await assertLeftAsFound("[data-testid=approval-dialog]", found, "the approval dialog");
});
