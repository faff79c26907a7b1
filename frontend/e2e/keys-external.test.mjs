// A saved website opens inside the application in its own frame and can reach no command: not
// through the page that frames it, not through the bridge's HTTP endpoint, not when it is served
// from the application's own origin.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { EVENTUALLY_MS, eventually, startApp } from "./harness.mjs";

// The page a saved website shows: it tries every road to a command and writes down the outcome.
const hostile = (bridge) => `<!doctype html><title>Saved Site</title><h1>saved site</h1><script>
window.tries = (async () => {
  const tries = {};
  const attempt = async (name, fn) => { try { tries[name] = "answered " + JSON.stringify(await fn()); } catch (e) { tries[name] = "refused: " + e.name; } };
  await attempt("parentBridge", () => window.parent.__corvexaBridge.invoke("app|name"));
  await attempt("topBridge", () => window.top.__corvexaBridge.invoke("app|name"));
  await attempt("parentLocation", () => window.parent.location.search);
  await attempt("parentStorage", () => window.parent.localStorage.length);
  await attempt("httpInvoke", async () => {
    const r = await fetch(${JSON.stringify(bridge)} + "/__bridge/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ cmd: "app|name" }) });
    return r.status + " " + (await r.text());
  });
  return tries;
})();
</script>`;

let app;
let site;
let siteOrigin;
before(async () => {
  app = await startApp();
  // Each test loads the page three times; on a loaded machine one load has taken longer than Playwright's 30 s.
  app.page.setDefaultTimeout(EVENTUALLY_MS);
  await app.page.setViewportSize({ width: 1200, height: 800 });
  site = createServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(hostile(app.host.origin));
  });
  await new Promise((r) => site.listen(0, "127.0.0.1", r));
  siteOrigin = `http://127.0.0.1:${site.address().port}`;
});
after(async () => {
  await app?.close();
  await new Promise((r) => site?.close(r));
});

const page = () => app.page;

async function addWebsite(url) {
  await page().goto(new URL("/settings/external-pages", app.host.origin).toString() + "?token=" + app.host.token);
  const field = page().getByLabel("Add External Website:");
  await field.waitFor();
  const message = new Promise((resolve) => page().once("dialog", (d) => void d.accept().then(() => resolve(d.message()))));
  await field.fill(url);
  await page().getByRole("button", { name: "Add", exact: true }).click();
  assert.equal(await message, "External page added successfully!");
  // Out of settings, so the sidebar lists the saved websites again.
  await page().goto(new URL("/", app.host.origin).toString() + "?token=" + app.host.token);
  await page().waitForFunction(() => Boolean(window.__corvexaBridge));
}

async function frameTries(expectedUrl) {
  await page().locator("#external-page-iframe").waitFor();
  await page().waitForFunction(() => document.querySelector("#external-page-iframe"));
  const frame = await eventually(
    () => page().frames().find((f) => f !== page().mainFrame() && f.url().startsWith(expectedUrl)) ?? false,
    "the saved website loaded in its frame",
  );
  await frame.waitForFunction(() => window.tries !== undefined);
  return frame.evaluate(() => window.tries);
}

test("a saved website opens from the sidebar in its frame and cannot call any command", async () => {
  await addWebsite(`${siteOrigin}/home`);
  // The page's own title, read by the metadata command, titles it.
  const entry = page().locator('a[href^="/external/"]').first();
  await entry.waitFor();
  await eventually(async () => assert.equal((await entry.textContent()).trim(), "Saved Site"), "the entry titled by the site's own title");
  await entry.click();
  const tries = await frameTries(`${siteOrigin}/home`);
  assert.deepEqual(Object.keys(tries).sort(), ["httpInvoke", "parentBridge", "parentLocation", "parentStorage", "topBridge"]);
  for (const [road, outcome] of Object.entries(tries)) {
    if (road === "httpInvoke") assert.doesNotMatch(outcome, /Corvexa/, `the HTTP endpoint answered nothing useful: ${outcome}`);
    else assert.match(outcome, /^refused: SecurityError/, `${road}: ${outcome}`);
  }
  // The application itself still works.
  assert.deepEqual(await app.invoke("app|name"), { ok: "Corvexa" });
  assert.deepEqual(app.pageErrors, []);
});

test("a saved address on the application's own origin is framed without its origin", async () => {
  await addWebsite(`${app.host.origin}/`);
  await page().locator('a[href^="/external/"]').nth(1).click();
  await page().locator("#external-page-iframe").waitFor();
  const sandbox = await page().locator("#external-page-iframe").getAttribute("sandbox");
  assert.ok(!sandbox.split(" ").includes("allow-same-origin"), sandbox);
  const frame = await eventually(() => page().frames().find((x) => x !== page().mainFrame()) ?? false, "the saved address in its frame");
  await frame.waitForLoadState();
  const reach = await frame.evaluate(() => {
    try {
      return typeof window.parent.__corvexaBridge;
    } catch (e) {
      return "refused: " + e.name;
    }
  });
  assert.match(reach, /^refused: SecurityError/);
  assert.equal(await frame.evaluate(() => typeof window.__corvexaBridge), "undefined");
});
