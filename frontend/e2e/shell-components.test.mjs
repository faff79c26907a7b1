// engines: chromium; not webkitgtk: the components are built into a fixture page served over http by the test, and the real window shows only the application's own pages
// The shared dialog and controls in a real browser engine: a modal keeps keyboard focus inside
// itself, gives it back when it closes, and every focused control shows where focus is; disabled
// checkboxes and switches and every tag paint readable colours at full opacity in every theme. The
// components are built into a small fixture page of their own, served from 127.0.0.1.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtemp, readFile, rm, mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { contrast, everyThemeVariant } from "./colours.mjs";
import { eventually, launchBrowser } from "./harness.mjs";

const frontend = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");
const artifacts = join(frontend, "e2e", "artifacts");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff" };

let out;
let server;
let browser;
let page;
let origin;

before(async () => {
  out = await mkdtemp(join(tmpdir(), "corvexa-fixture-"));
  await build({
    root: frontend,
    configFile: join(frontend, "vite.config.ts"),
    logLevel: "error",
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(frontend, "e2e", "fixtures", "components.html") } },
  });
  server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    try {
      const body = await readFile(join(out, path));
      res.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.setViewportSize({ width: 900, height: 700 });
  await mkdir(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await new Promise((r) => server?.close(r) ?? r());
  if (out) await rm(out, { recursive: true, force: true });
});

const focused = () =>
  page.evaluate(() => {
    const element = document.activeElement;
    const style = getComputedStyle(element);
    return {
      text: element.getAttribute("aria-label") || (["INPUT", "SELECT"].includes(element.tagName) ? element.tagName : element.textContent?.trim()),
      inDialog: element.closest('[role="dialog"]') !== null,
      visible: style.boxShadow !== "none" || (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0),
    };
  });

// Waits for focus on the control named `text` (and, with `indicated`, inside the dialog showing a focus ring).
const focusOn = (text, { indicated = false } = {}) =>
  eventually(async () => {
    const entry = await focused();
    assert.equal(entry.text, text);
    if (indicated) {
      assert.ok(entry.inDialog, `${entry.text} is inside the dialog`);
      assert.ok(entry.visible, `${entry.text} shows a focus indicator`);
    }
  }, `focus on ${text}`);

test("a modal traps Tab and Shift+Tab, closes on Escape and gives focus back to its opener", async () => {
  await page.goto(`${origin}/e2e/fixtures/components.html`);
  await page.getByRole("button", { name: "Open dialog" }).waitFor();
  await page.keyboard.press("Tab");
  await focusOn("Open dialog");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Rename" }).waitFor();
  await eventually(async () => assert.equal(await page.evaluate(() => document.body.style.overflow), "hidden"), "the page behind the dialog not scrolling");

  // Close, Name, Kind, Cancel, Save: five stops, then round again; the disabled button is skipped.
  for (const text of ["Close", "INPUT", "SELECT", "Cancel", "Save", "Close", "INPUT"]) {
    await focusOn(text, { indicated: true });
    await page.keyboard.press("Tab");
  }
  await page.screenshot({ path: join(artifacts, "modal-focus.png") });

  // From the first stop, Shift+Tab wraps to the last.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await focusOn("Close");
  await page.keyboard.press("Shift+Tab");
  await focusOn("Save");

  // Escape closes it and focus returns to the control that opened it.
  await page.keyboard.press("Escape");
  await eventually(async () => assert.equal(await page.getByRole("dialog").count(), 0), "the dialog closed");
  await focusOn("Open dialog");
  await eventually(async () => assert.equal(await page.evaluate(() => document.body.style.overflow), ""), "the page scrolling again");
});

test("the overlay closes the modal, while clicks inside it do not", async () => {
  await page.goto(`${origin}/e2e/fixtures/components.html`);
  await page.getByRole("button", { name: "Open dialog" }).click();
  const dialog = page.getByRole("dialog", { name: "Rename" });
  await dialog.waitFor();
  await dialog.click({ position: { x: 10, y: 10 } });
  await eventually(async () => assert.equal(await dialog.count(), 1), "the dialog still open");
  await page.mouse.click(5, 5);
  await eventually(async () => assert.equal(await dialog.count(), 0), "the dialog closed by the overlay");
});

// What a control paints, as the browser resolved it: each colour composited over what lies beneath
// the element (its ancestors' backgrounds, down to the page's), read back in sRGB through a canvas,
// and the opacity the element is drawn with after its ancestors'.
async function paints(locator) {
  return locator.evaluate((element) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const below = [];
    let opacity = 1;
    for (let e = element; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      opacity *= parseFloat(style.opacity);
      below.push(style.backgroundColor);
    }
    const read = (layers) => {
      ctx.clearRect(0, 0, 1, 1);
      for (const colour of ["#fff", ...layers]) {
        ctx.fillStyle = colour;
        ctx.fillRect(0, 0, 1, 1);
      }
      return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
    };
    const ground = below.slice().reverse();
    const style = getComputedStyle(element);
    return {
      opacity,
      fill: read(ground),
      ink: read([...ground, style.color]),
      edge: read([...ground, style.borderTopColor]),
    };
  });
}

test("disabled checkboxes and switches and every tag are readable at full opacity in all twelve theme variants", async () => {
  await page.goto(`${origin}/e2e/fixtures/components.html`);
  await page.emulateMedia({ reducedMotion: "reduce" });
  const checks = [];
  for (const where of ["page", "card"]) {
    const box = page.getByTestId(`readables-${where}`);
    const checkbox = (name) => box.locator("label", { hasText: name });
    const toggle = (name) => box.getByRole("switch", { name });
    // Each entry: what, the element, and which of its colours must stand against which.
    for (const name of ["Disabled off", "Disabled on"]) {
      checks.push([`${where} checkbox "${name}" box edge`, checkbox(name).locator('span[aria-hidden="true"]'), "fill", "edge"]);
      checks.push([`${where} checkbox "${name}" label`, checkbox(name).locator("span:not([aria-hidden])"), "fill", "ink"]);
    }
    checks.push([`${where} checkbox "Disabled on" mark`, checkbox("Disabled on").locator('span[aria-hidden="true"]'), "fill", "ink"]);
    for (const name of ["Disabled switch off", "Disabled switch on"]) {
      checks.push([`${where} switch "${name}" track edge`, toggle(name), "fill", "edge"]);
      checks.push([`${where} switch "${name}" thumb`, toggle(name).locator("span"), "fill", "ground"]);
      checks.push([`${where} switch "${name}" label`, box.getByText(name, { exact: true }), "fill", "ink"]);
    }
    for (const tone of ["accent", "info", "neutral", "danger", "success"]) checks.push([`${where} ${tone} tag`, box.getByText(`${tone} tag`), "fill", "ink"]);
  }
  await eventually(async () => {
    assert.equal(await page.getByRole("switch", { name: "Disabled switch on" }).first().isDisabled(), true);
    assert.equal(await page.getByRole("checkbox", { name: "Disabled on" }).first().isChecked(), true);
  }, "the disabled controls rendered");
  const low = [];
  for await (const variant of everyThemeVariant(page)) {
    for (const [what, locator, a, b] of checks) {
      const painted = await paints(locator);
      // A switch's thumb is told apart from the track it sits in.
      if (b === "ground") painted.ground = (await paints(locator.locator(".."))).fill;
      if (painted.opacity !== 1) low.push(`${variant} ${what}: drawn at opacity ${painted.opacity}`);
      const r = contrast(painted[a], painted[b]);
      if (r < 4.5) low.push(`${variant} ${what}: ${r.toFixed(2)}`);
    }
  }
  assert.deepEqual(low, []);
});
