// The shared dialog and controls in a real browser engine: a modal keeps keyboard focus inside
// itself, gives it back when it closes, and every focused control shows where focus is. The
// components are built into a small fixture page of their own, served from 127.0.0.1.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtemp, readFile, rm, mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { launchBrowser } from "./harness.mjs";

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

test("a modal traps Tab and Shift+Tab, closes on Escape and gives focus back to its opener", async () => {
  await page.goto(`${origin}/e2e/fixtures/components.html`);
  await page.getByRole("button", { name: "Open dialog" }).waitFor();
  await page.keyboard.press("Tab");
  assert.equal((await focused()).text, "Open dialog");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Rename" }).waitFor();
  assert.equal(await page.evaluate(() => document.body.style.overflow), "hidden");

  // Close, Name, Kind, Cancel, Save: five stops, then round again; the disabled button is skipped.
  const forward = [];
  for (let i = 0; i < 7; i += 1) {
    forward.push(await focused());
    await page.keyboard.press("Tab");
  }
  assert.deepEqual(
    forward.map((entry) => entry.text),
    ["Close", "INPUT", "SELECT", "Cancel", "Save", "Close", "INPUT"],
  );
  for (const entry of forward) {
    assert.ok(entry.inDialog, `${entry.text} is inside the dialog`);
    assert.ok(entry.visible, `${entry.text} shows a focus indicator`);
  }
  await page.screenshot({ path: join(artifacts, "modal-focus.png") });

  // From the first stop, Shift+Tab wraps to the last.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focused()).text, "Close");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focused()).text, "Save");

  // Escape closes it and focus returns to the control that opened it.
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal((await focused()).text, "Open dialog");
  assert.equal(await page.evaluate(() => document.body.style.overflow), "");
});

test("the overlay closes the modal, while clicks inside it do not", async () => {
  await page.goto(`${origin}/e2e/fixtures/components.html`);
  await page.getByRole("button", { name: "Open dialog" }).click();
  const dialog = page.getByRole("dialog", { name: "Rename" });
  await dialog.waitFor();
  await dialog.click({ position: { x: 10, y: 10 } });
  assert.equal(await dialog.count(), 1);
  await page.mouse.click(5, 5);
  assert.equal(await dialog.count(), 0);
});
