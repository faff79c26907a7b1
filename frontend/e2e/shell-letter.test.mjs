// engines: chromium; not webkitgtk: it replaces the bridge's answers through playwright's request routing, which WebDriver has no counterpart of
// The shell as its texts and shapes say, in the running page under the test host: the drawn chevrons, the application area's overlays, the opener's fallback
// without a referrer, and a saved website found in the palette by its title.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { eventually, openPalette, startApp } from "./harness.mjs";

let app;
let site;
let siteOrigin;
const visits = [];
before(async () => {
  site = createServer((req, res) => {
    visits.push({ url: req.url, referer: req.headers.referer ?? null });
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>Quartz Wiki</title><p>quartz</p>");
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  siteOrigin = `http://127.0.0.1:${site.address().port}`;
  app = await startApp();
  await app.page.setViewportSize({ width: 1280, height: 860 });
});
after(async () => {
  await app?.close();
  await new Promise((resolve) => site?.close(resolve));
});

const page = () => app.page;

test("the section headers and selects draw their chevrons; a collapsed section's points right", async () => {
  await app.goto("/json-formatter");
  const head = page().getByTestId("sidebar").locator("[data-nav-head]").first();
  await head.waitFor();
  const chevron = head.locator("svg[data-chevron]");
  await eventually(async () => {
    assert.equal(await chevron.count(), 1);
    assert.doesNotMatch(await head.textContent(), /[▾▸▼]/);
    assert.equal(await chevron.evaluate((svg) => getComputedStyle(svg).rotate), "none");
  }, "the open section's chevron, pointing down");
  await head.click();
  await eventually(async () => assert.equal(await chevron.evaluate((svg) => getComputedStyle(svg).rotate), "-90deg"), "the collapsed section's chevron turned");
  await head.click();
  const select = page().locator("main select").first();
  await select.waitFor();
  await eventually(async () => {
    const wrapper = select.locator("..");
    assert.equal(await wrapper.locator("svg[data-chevron]").count(), 1);
    assert.doesNotMatch(await wrapper.textContent(), /▾/);
    assert.equal(await select.evaluate((element) => getComputedStyle(element).appearance), "none");
  }, "the select's drawn chevron");
});

test("the overlays sit in the application area after the page, the status bar outside it", async () => {
  await app.goto("/");
  await page().getByTestId("home-page").waitFor();
  await openPalette(page());
  await eventually(async () => {
    const children = await page().evaluate(() =>
      [...document.querySelector(".app").children].map((child) => child.dataset.testid ?? child.id ?? child.tagName),
    );
    assert.deepEqual(children.slice(0, 3), ["sidebar", "main-content", "command-palette"]);
  }, "sidebar, outlet and palette in order inside .app");
  await page().keyboard.press("Escape");
  await page().getByTestId("command-palette").waitFor({ state: "detached" });
});

test("when the system opener fails, the address opens without an opener and without a referrer", async () => {
  await page().route("**/__bridge/invoke", async (route) => {
    if (route.request().postDataJSON()?.cmd === "opener|open_url") {
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ err: "No application is set up to open it" }) });
      return;
    }
    await route.continue();
  });
  try {
    await app.goto("/markdown-viewer");
    const address = `${siteOrigin}/from-link`;
    await page().getByRole("textbox", { name: "Markdown Input" }).fill(`[the site](${address})`);
    const link = page().getByTestId("markdown-preview").getByRole("link", { name: "the site" });
    const [popup] = await Promise.all([page().context().waitForEvent("page"), link.click()]);
    await eventually(() => assert.ok(visits.some((visit) => visit.url === "/from-link")), "the site visited");
    assert.deepEqual(visits.filter((visit) => visit.url === "/from-link"), [{ url: "/from-link", referer: null }]);
    await eventually(async () => assert.equal(popup.url(), address), "the new context at the address");
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.close();
  } finally {
    await page().unroute("**/__bridge/invoke");
  }
});

test("the palette finds a saved website by its title and opens it", async () => {
  await app.goto("/");
  await page().evaluate((url) => {
    const record = { title: "Quartz Wiki", favicon: "", url, id: "quartz1", addedAt: new Date().toISOString() };
    localStorage.setItem("corvexa-external-pages", JSON.stringify([record]));
  }, `${siteOrigin}/wiki`);
  await app.goto("/");
  await page().getByTestId("home-page").waitFor();
  const input = await openPalette(page());
  await input.fill("quartz");
  const option = page().getByTestId("command-palette").getByRole("option", { name: /Quartz Wiki/ });
  await eventually(async () => assert.equal(await option.count(), 1), "the saved website listed");
  await page().keyboard.press("Enter");
  await eventually(() => assert.equal(new URL(page().url()).pathname, "/external/quartz1"), "the saved website's page");
  await page().locator("#external-page-iframe").waitFor();
});
