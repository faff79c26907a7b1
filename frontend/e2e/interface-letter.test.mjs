// The interface as its parts describe it, seen in the running page under the test host: the icon the
// page names, the names its pages load under, the favourite stars, the badge, tag and button shapes,
// the workspace tree's active row, the project table's START, and a finished sub-agent's saved output.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, eventually } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
  await app.page.setViewportSize({ width: 1280, height: 860 });
});
after(async () => {
  await app?.close();
});

const page = () => app.page;

async function openHome() {
  await app.goto("/");
  await page().getByTestId("home-page").waitFor();
}

test("the page names its icon, and the icon is served as an SVG drawing", async () => {
  await openHome();
  const link = page().locator('head link[rel="icon"]');
  await link.waitFor({ state: "attached" });
  assert.equal(await link.getAttribute("href"), "/favicon.svg");
  assert.equal(await link.getAttribute("type"), "image/svg+xml");
  const res = await fetch(`${app.host.origin}/favicon.svg`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type")?.split(";")[0], "image/svg+xml");
  const body = await res.text();
  assert.match(body, /^<svg [^>]*width="16" height="16"/);
  assert.match(body, /#ffb224/);
  assert.match(body, /#141210/);
});

test("tool pages load as chunks named after their page modules", async () => {
  const cases = [
    ["certificate-inspector", "CertificateInspector"],
    ["github-actions", "GitHubActions"],
    ["gitlab-ci", "GitLabCI"],
    ["exif-inspector", "ExifInspector"],
  ];
  for (const [id, module] of cases) {
    await openHome();
    const chunk = page().waitForRequest((request) => new URL(request.url()).pathname.startsWith(`/assets/${module}-`));
    await page().locator(`a[href="/${id}"]`).first().click();
    const request = await chunk;
    assert.match(new URL(request.url()).pathname, new RegExp(`^/assets/${module}-[A-Za-z0-9_-]{8}\\.js$`));
  }
});
