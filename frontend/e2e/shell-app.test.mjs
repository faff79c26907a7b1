// engines: chromium; not webkitgtk: it watches the page's requests to the test host's bridge, its download and message-box events and drags with playwright's stepped mouse, none of which WebDriver reports (the shell's palette, switcher, dialogs and layouts run in both engines: dialog-backdrops, keys-keyboard, layouts)
// The interface shell as a new user meets it, against the real core under the test host: the app
// boots into the home page, the sidebar navigates and collapses, settings survive a reload, every
// theme renders in light and dark, and keyboard focus stays visible.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { firstStylesScript } from "./first-styles.mjs";
import { eventually, startApp } from "./harness.mjs";

const artifacts = join(fileURLToPath(new URL(".", import.meta.url)), "artifacts");

// Page background per theme: `paper` in the light appearance, `bg` in the dark one.
const themes = {
  industrial: { light: "#ece7dd", dark: "#0c0a09" },
  mocha: { light: "#e6e9ef", dark: "#181825" },
  arctic: { light: "#e5e9f0", dark: "#242933" },
  phosphor: { light: "#e9efdc", dark: "#050806" },
  solar: { light: "#eee8d5", dark: "#002b36" },
  graphite: { light: "#f4f4f5", dark: "#09090b" },
};

function rgb(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

let app;
before(async () => {
  // These tests drive the page only through its interface.
  app = await startApp({ waitForBridge: false });
  await app.page.setViewportSize({ width: 1200, height: 800 });
  await mkdir(artifacts, { recursive: true });
});
after(async () => {
  await app?.close();
});

const page = () => app.page;

async function openHome() {
  await page().goto(app.url);
  await page().waitForSelector('[data-testid="home-page"]');
}

test("the app boots into the home page with the product name and version from the core", async () => {
  await openHome();
  await page().waitForFunction(() => document.querySelector('[data-testid="app-version"]')?.textContent === "Corvexa 3.7.0");
  await eventually(async () => assert.equal(await page().locator("h1").first().textContent(), "Welcome to Corvexa"), "the welcome heading");
  await eventually(async () => assert.equal(await page().getAttribute("html", "data-theme"), "industrial"), "the default theme");
  assert.deepEqual(app.pageErrors, []);
});

test("the home page lists the tools whose pages exist, by category, each sorted by name", async () => {
  await openHome();
  const sections = await page().$$eval('[data-testid="tool-section"]', (nodes) =>
    nodes.map((section) => ({
      category: section.getAttribute("data-category"),
      heading: section.querySelector("h3")?.textContent,
      cards: Array.from(section.querySelectorAll('[data-testid="tool-card"]')).map((card) => ({
        category: card.querySelector("span")?.textContent,
        name: card.children[1]?.textContent,
        href: card.getAttribute("href"),
      })),
    })),
  );
  const order = ["Data Tools", "DevOps & CI/CD", "Developer Tools", "Network & API", "Images & Media", "Security Tools", "Utilities"];
  const count = sections.reduce((sum, section) => sum + section.cards.length, 0);
  const description = await page().locator("h1 + p").textContent();
  assert.equal(description, `A collection of ${count} powerful developer tools centralized in one place, so you can focus on building great software.`);
  if (count === 0) {
    assert.ok(await page().locator('[data-testid="home-empty"]').isVisible(), "an empty toolbox says so");
    return;
  }
  const indexes = sections.map((section) => order.indexOf(section.category));
  assert.deepEqual(indexes, [...indexes].sort((a, b) => a - b), "sections follow the category order");
  for (const section of sections) {
    assert.equal(section.heading, section.category);
    assert.ok(section.cards.length > 0);
    for (const card of section.cards) assert.equal(card.category, section.category);
    const names = section.cards.map((card) => card.name);
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
  }
});

test("the sidebar navigates, collapses, and keeps its width and state across a reload", async () => {
  await openHome();
  const sidebar = page().locator('[data-testid="sidebar"]');
  await page().getByTestId("sidebar").getByRole("link", { name: "Settings" }).click();
  await page().waitForURL(/\/settings\/general/);
  await page().getByRole("heading", { level: 1, name: "General" }).waitFor();
  await page().getByRole("link", { name: "Backup & Reset" }).click();
  await page().getByRole("heading", { level: 1, name: "Backup & Reset" }).waitFor();
  await page().getByRole("button", { name: "Back" }).first().click();
  await page().waitForSelector('[data-testid="home-page"]');

  await page().getByTestId("sidebar-toggle").click();
  await page().waitForFunction(() => document.querySelector('[data-testid="sidebar"]').getBoundingClientRect().width === 80);
  await page().reload();
  await page().waitForSelector('[data-testid="home-page"]');
  await eventually(async () => assert.equal(await sidebar.getAttribute("data-collapsed"), "true"), "the sidebar collapsed after the reload");
  await eventually(async () => assert.equal((await sidebar.boundingBox()).width, 80), "the collapsed width after the reload");
  await page().getByTestId("sidebar-toggle").click();
  await page().waitForFunction(() => document.querySelector('[data-testid="sidebar"]').getBoundingClientRect().width === 256);

  // Dragging the edge to 300 px widens it, and the width is remembered.
  const handle = await page().getByTestId("sidebar-resize").boundingBox();
  await page().mouse.move(handle.x + handle.width / 2, handle.y + 200);
  await page().mouse.down();
  await page().mouse.move(300, handle.y + 200, { steps: 5 });
  await page().mouse.up();
  await page().reload();
  await page().waitForSelector('[data-testid="home-page"]');
  await eventually(async () => assert.equal((await sidebar.boundingBox()).width, 300), "the dragged width after the reload");
  await eventually(async () => assert.equal(await page().evaluate(() => localStorage.getItem("sidebar-width")), "300"), "the stored width");
});

test("settings persist across a reload", async () => {
  await page().goto(new URL(`/settings/general?token=${app.host.token}`, app.host.origin).toString());
  await page().locator("#auto-save").waitFor({ state: "attached" });
  await page().locator('label[for="auto-save"]').click();
  await page().goto(new URL(`/settings/projects?token=${app.host.token}`, app.host.origin).toString());
  await page().locator("#project-editor").selectOption("zed");
  await page().getByRole("switch").click();
  await page().goto(new URL(`/settings/webhook-server?token=${app.host.token}`, app.host.origin).toString());
  await page().locator("#webhook-port").fill("70000");
  await page().locator("#webhook-port").press("Enter");
  await eventually(async () => assert.equal(await page().locator("#webhook-port").inputValue(), "8080"), "the port out of range put back");
  await page().locator("#webhook-port").fill("9000");
  await page().locator("#webhook-port").blur();
  await page().goto(new URL(`/settings/appearance?token=${app.host.token}`, app.host.origin).toString());
  await page().locator("#font-size").fill("18");
  await page().waitForFunction(() => document.documentElement.style.fontSize === "18px");

  await page().reload();
  await eventually(async () => assert.equal(await page().locator("#font-size").inputValue(), "18"), "the font size after the reload");
  await eventually(async () => assert.equal(await page().evaluate(() => document.documentElement.style.fontSize), "18px"), "the page's font size");
  await page().goto(new URL(`/settings/general?token=${app.host.token}`, app.host.origin).toString());
  await page().locator("#auto-save").waitFor({ state: "attached" });
  await eventually(async () => assert.equal(await page().locator("#auto-save").isChecked(), false), "auto-save off");
  await page().goto(new URL(`/settings/projects?token=${app.host.token}`, app.host.origin).toString());
  await eventually(async () => assert.equal(await page().locator("#project-editor").inputValue(), "zed"), "the chosen editor");
  await eventually(async () => assert.equal(await page().getByRole("switch").getAttribute("aria-checked"), "false"), "the quit question off");
  await eventually(async () => {
    const stored = JSON.parse(await page().evaluate(() => localStorage.getItem("corvexa-settings")));
    assert.deepEqual(stored, { autoSave: false, editor: "zed", confirmQuitWithRunningProcesses: false, webhookServerPort: 9000, fontSize: 18 });
  }, "the stored settings");

  // Reset returns everything to the defaults once confirmed.
  await page().goto(new URL(`/settings/backup?token=${app.host.token}`, app.host.origin).toString());
  const dialogs = [];
  page().on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    void dialog.accept();
  });
  await page().getByRole("button", { name: "Reset to Defaults" }).click();
  await page().waitForFunction(() => document.documentElement.style.fontSize === "14px");
  await page().waitForFunction(() => localStorage.getItem("corvexa-settings")?.includes("confirmQuit"));
  await eventually(
    () => assert.deepEqual(dialogs, ["Are you sure you want to reset all settings to default values?", "Settings have been reset to default values."]),
    "the question and the notice",
  );
  await eventually(
    async () =>
      assert.equal(
        await page().evaluate(() => localStorage.getItem("corvexa-settings")),
        '{"clipboardDetect":true,"editor":"vscode","confirmQuitWithRunningProcesses":true}',
      ),
    "the default settings stored",
  );
  page().removeAllListeners("dialog");
});

test("Export Settings hands the page a download named corvexa-settings.json, asking the core nothing; the import takes .json", async () => {
  await page().goto(new URL(`/settings/backup?token=${app.host.token}`, app.host.origin).toString());
  const input = page().getByTestId("import-settings-input");
  await eventually(async () => assert.equal(await input.getAttribute("accept"), ".json"), "the import's accept list");
  const asked = [];
  const watch = (request) => {
    if (request.url().endsWith("/__bridge/invoke")) asked.push(request.postDataJSON()?.cmd);
  };
  page().on("request", watch);
  const [download] = await Promise.all([page().waitForEvent("download"), page().getByRole("button", { name: "Export Settings" }).click()]);
  page().off("request", watch);
  assert.equal(download.suggestedFilename(), "corvexa-settings.json");
  const file = JSON.parse(await readFile(await download.path(), "utf8"));
  assert.deepEqual(Object.keys(file).slice(0, 3), ["theme", "colorTheme", "defaultTool"]);
  assert.deepEqual(asked.filter((cmd) => cmd === "dialog|save" || cmd === "write_text_file"), []);
});

test("every theme renders in light and dark (screenshots kept as artefacts)", async () => {
  await page().goto(new URL(`/settings/appearance?token=${app.host.token}`, app.host.origin).toString());
  await page().locator("[data-theme-card]").first().waitFor();
  for (const [id, backgrounds] of Object.entries(themes)) {
    await page().locator(`[data-theme-card="${id}"]`).click();
    for (const mode of ["light", "dark"]) {
      await page().getByRole("button", { name: mode === "light" ? "Light" : "Dark", exact: true }).click();
      await page().waitForFunction(
        ([themeId, dark]) => document.documentElement.dataset.theme === themeId && document.documentElement.classList.contains("dark") === dark,
        [id, mode === "dark"],
      );
      // Transitions of the picker settle before the picture is taken.
      await page().waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity));
      await eventually(async () => {
        const background = await page().evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
        assert.equal(background, rgb(backgrounds[mode]), `${id} ${mode} page background`);
        const accent = await page().evaluate(() => getComputedStyle(document.querySelector('[aria-pressed="true"]')).borderTopColor);
        assert.notEqual(accent, background, `${id} ${mode}: the chosen card stands out`);
      }, `the ${id} ${mode} colours`);
      await page().screenshot({ path: join(artifacts, `theme-${id}-${mode}.png`) });
    }
    await eventually(async () => assert.equal(await page().evaluate(() => localStorage.getItem("corvexa-theme")), id), `${id} stored`);
  }
  await page().reload();
  await page().locator("[data-theme-card]").first().waitFor();
  await eventually(async () => assert.equal(await page().getAttribute("html", "data-theme"), "graphite"), "the last theme after the reload");
  await eventually(async () => assert.equal(await page().evaluate(() => document.documentElement.classList.contains("dark")), true), "dark after the reload");
  await eventually(async () => assert.equal(await page().locator('[aria-pressed="true"]').getAttribute("data-theme-card"), "graphite"), "the last theme's card chosen");
});

test("keyboard focus stays visible while moving through the sidebar and the page", async () => {
  await openHome();
  await page().getByRole("link", { name: "Home" }).focus();
  // Each step moves the focus away from the element before it, onto one that shows its ring.
  let previous = null;
  for (let i = 0; i < 6; i += 1) {
    previous = await eventually(async () => {
      const focused = await page().evaluate(() => {
        const element = document.activeElement;
        const style = getComputedStyle(element);
        // A number per element, so the test can tell that the focus moved.
        const known = (window.__focusSeen ??= new WeakMap());
        if (!known.has(element)) known.set(element, (window.__focusCount = (window.__focusCount ?? 0) + 1));
        return {
          step: known.get(element),
          label: element.textContent?.trim().slice(0, 30) || element.getAttribute("aria-label"),
          ring: style.boxShadow !== "none" || (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0),
        };
      });
      assert.notEqual(focused.step, previous?.step, `the focus moved on from ${previous?.label}`);
      assert.ok(focused.ring, `focus ring on ${focused.label}`);
      return focused;
    }, `focus step ${i + 1} with its ring`);
    await page().keyboard.press("ArrowDown");
  }
  await page().keyboard.press("Escape");
  await eventually(async () => assert.equal(await page().evaluate(() => document.activeElement?.id), "main-content"), "the focus on the page's content");
  await page().keyboard.press("Tab");
  await eventually(async () => {
    const onPage = await page().evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { tag: document.activeElement.tagName, ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0 };
    });
    assert.equal(onPage.tag, "BUTTON");
    assert.ok(onPage.ring, "the search button shows its focus outline");
  }, "the search button focused with its outline");
  await page().screenshot({ path: join(artifacts, "focus-visible.png") });
});

test("the page's first styles use the stored text size, so nothing under them transitions to it", async () => {
  await page().evaluate(() => localStorage.setItem("corvexa-settings", JSON.stringify({ fontSize: 17 })));
  await page().addInitScript(firstStylesScript);
  try {
    await page().reload();
    await eventually(
      async () => assert.equal(await page().evaluate(() => document.documentElement.dataset.firstSidebarFontSize), "17px"),
      "the text size when the sidebar was first put in the page",
    );
  } finally {
    await page().evaluate(() => localStorage.removeItem("corvexa-settings"));
  }
});
