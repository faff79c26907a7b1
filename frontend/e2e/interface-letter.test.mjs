// engines: chromium; not webkitgtk: it asks the test host's node-side bridge and waits for the page's requests to it
// The interface as its parts describe it, seen in the running page under the test host: the icon the
// page names, the names its pages load under, the favourite stars, the badge, tag and button shapes,
// the workspace tree's active row, the project table's START, and a finished sub-agent's saved output.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { everyThemeVariant } from "./colours.mjs";
import { startApp, eventually } from "./harness.mjs";

const artifacts = join(fileURLToPath(new URL(".", import.meta.url)), "artifacts");

let app;
let root;
before(async () => {
  app = await startApp();
  await app.page.setViewportSize({ width: 1280, height: 860 });
  root = await mkdtemp(join(tmpdir(), "corvexa-letter-"));
  await mkdir(artifacts, { recursive: true });
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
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

// The colour a theme variable resolves to on this page, as the browser computes a text colour.
function resolved(variable) {
  return page().evaluate((v) => {
    const probe = document.createElement("span");
    probe.style.color = `var(${v})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, variable);
}

const styleOf = (locator, ...names) =>
  locator.evaluate((node, keys) => {
    const style = getComputedStyle(node);
    return Object.fromEntries(keys.map((k) => [k, style[k]]));
  }, names);

const WHITE = "rgb(255, 255, 255)";

// In each of the twelve theme variants: the shape still holds, and a picture of it is kept.
async function inEveryVariant(locator, name, check) {
  for await (const variant of everyThemeVariant(page())) {
    await eventually(() => check(), `${name} in ${variant}`);
    await locator.screenshot({ path: join(artifacts, `shape-${name}-${variant.replace(" ", "-")}.png`) });
  }
}

test("a sidebar entry's star shows only under the pointer: white, yellow under the pointer and for a favourite", async () => {
  await app.goto("/");
  await page().evaluate(() => {
    localStorage.setItem("theme", "light");
    localStorage.removeItem("corvexa-favorites");
  });
  await openHome();
  const yellow = await resolved("--color-yellow-500");
  const entry = page().getByTestId("sidebar").locator('[data-section="Data Tools"] a[href="/json-formatter"]');
  const toggle = entry.getByRole("button", { name: "Add to favorites" });
  const star = () => entry.locator("button svg");
  await eventually(async () => assert.equal((await styleOf(toggle, "opacity")).opacity, "0"), "the star hidden while the pointer is elsewhere");

  await entry.hover({ position: { x: 12, y: 8 } });
  await eventually(async () => {
    assert.equal((await styleOf(toggle, "opacity")).opacity, "0.8");
    assert.deepEqual(await styleOf(star(), "stroke", "fill"), { stroke: WHITE, fill: WHITE });
  }, "a white star at 80 % over the entry");

  await toggle.hover();
  await eventually(
    async () => assert.deepEqual(await styleOf(star(), "stroke", "fill"), { stroke: yellow, fill: yellow }),
    "the star turning yellow under the pointer",
  );

  await toggle.click();
  const favourite = entry.getByRole("button", { name: "Remove from favorites" });
  await favourite.waitFor();
  await entry.hover({ position: { x: 12, y: 8 } });
  await eventually(async () => {
    assert.equal((await styleOf(favourite, "opacity")).opacity, "0.8");
    assert.deepEqual(await styleOf(star(), "stroke", "fill"), { stroke: yellow, fill: yellow });
  }, "a favourite's star yellow in outline and fill");

  await page().mouse.move(900, 500);
  await eventually(async () => assert.equal((await styleOf(favourite, "opacity")).opacity, "0"), "a favourite's star hidden too once the pointer leaves");
  await page().evaluate(() => localStorage.removeItem("corvexa-favorites"));
});

test("a neutral badge is outlined grey, a disabled filled button dark grey and flat, a tag tinted in its tone", async () => {
  // A finding's line number is a neutral badge.
  await app.goto("/dockerfile-validator");
  await page().getByRole("button", { name: "Validate" }).click();
  const badge = page().getByTestId("finding").getByText("Line 4", { exact: true });
  await badge.waitFor();
  const grey = await resolved("--color-badge-outline");
  await eventually(
    async () =>
      assert.deepEqual(await styleOf(badge, "backgroundColor", "borderTopStyle", "borderTopWidth", "borderTopColor", "color"), {
        backgroundColor: "rgba(0, 0, 0, 0)",
        borderTopStyle: "solid",
        borderTopWidth: "1px",
        borderTopColor: grey,
        color: grey,
      }),
    "the outlined neutral badge",
  );
  await inEveryVariant(badge.locator(".."), "neutral-badge", async () => {
    const style = await styleOf(badge, "backgroundColor", "borderTopColor", "color");
    const outline = await resolved("--color-badge-outline");
    assert.deepEqual(style, { backgroundColor: "rgba(0, 0, 0, 0)", borderTopColor: outline, color: outline });
  });

  // "Add" is a primary button, disabled while the address is empty.
  await app.goto("/settings/external-pages");
  const add = page().getByRole("button", { name: "Add", exact: true, disabled: true });
  await add.waitFor();
  await eventually(
    async () =>
      assert.deepEqual(await styleOf(add, "backgroundColor", "boxShadow", "transform", "outlineStyle"), {
        backgroundColor: "rgb(63, 63, 70)",
        boxShadow: "none",
        transform: "none",
        outlineStyle: "none",
      }),
    "the disabled filled button in dark grey without shadow",
  );
  await add.hover({ force: true });
  await page().mouse.down();
  await eventually(async () => assert.deepEqual(await styleOf(add, "boxShadow", "transform"), { boxShadow: "none", transform: "none" }), "no press movement");
  await page().mouse.up();
  await inEveryVariant(add, "disabled-button", async () =>
    assert.deepEqual(await styleOf(add, "backgroundColor", "boxShadow"), { backgroundColor: "rgb(63, 63, 70)", boxShadow: "none" }),
  );

  // The skills manager's "Uses network" is an accent tag.
  await app.goto("/skills");
  const tag = page().getByText("Uses network", { exact: true }).first();
  await tag.waitFor();
  const tint = await resolved("--color-tag-accent");
  const pageGround = await page().evaluate(() => getComputedStyle(document.body).backgroundColor);
  await eventually(async () => {
    const style = await styleOf(tag, "backgroundColor", "borderTopStyle", "borderTopWidth", "color");
    assert.deepEqual(style, { backgroundColor: tint, borderTopStyle: "solid", borderTopWidth: "1px", color: await resolved("--color-tag-accent-ink") });
    assert.notEqual(style.backgroundColor, pageGround);
  }, "the accent tag on its tint");
  await inEveryVariant(tag, "accent-tag", async () =>
    assert.equal((await styleOf(tag, "backgroundColor")).backgroundColor, await resolved("--color-tag-accent")),
  );
});

test("START on an untrusted command stays in its place and shows the core's refusal", async () => {
  const folder = join(root, "untrusted-app");
  await mkdir(folder);
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  docs: exec sleep 600\n");
  const added = await app.bridge.invoke("project_add", { path: folder });
  assert.ok(added.ok, JSON.stringify(added));
  const project = added.ok;
  const docs = project.commands.find((c) => c.name === "docs");
  await app.goto(`/projects/${project.id}`);
  const main = page().getByRole("main");
  const row = main.locator(`[data-testid="row-command:${docs.id}"]`);
  await row.getByText("UNTRUSTED", { exact: true }).waitFor();
  const start = row.getByRole("button", { name: "START", exact: true, disabled: false });
  await start.waitFor();
  const place = () =>
    start.evaluate((button) => {
      const cell = button.closest("td").getBoundingClientRect();
      const box = button.getBoundingClientRect();
      return { left: Math.round(box.left - cell.left), width: Math.round(box.width) };
    });
  const before = await place();
  await start.click();
  await main.getByText("Command 'docs' is not trusted yet. Review and trust it first.", { exact: true }).waitFor();
  await eventually(async () => {
    assert.deepEqual(await place(), before);
    assert.equal(await row.getByRole("button", { name: "TRUST", exact: true }).count(), 1);
    assert.equal(await row.getByText("UNTRUSTED", { exact: true }).count(), 1);
  }, "START where it was, TRUST and the badge still there");
  const processes = (await app.bridge.invoke("process_list", { projectId: project.id })).ok;
  assert.deepEqual(processes.filter((p) => p.lifecycleState === "running"), []);
});
