// The workspace as a new user first meets it, against the real core under the test host: a folder
// whose corvexa.yml does not import still shows as the project the core registered, and its error
// does not follow the user to the next project; the folder chooser says what it is for; a row's
// buttons stay where they are; a stop the user asked for reads as stopped; a corvexa.yml edited on
// disk is noticed on coming back to the window; badges and disabled buttons are readable in every
// theme; the palette lists Home once; sidebar tooltips open beside the sidebar.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rename, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { contrast, everyThemeVariant } from "./colours.mjs";
import { eventually, openPalette, startApp } from "./harness.mjs";

let app;
let root;
let broken;
let good;
before(async () => {
  app = await startApp({ path: "/projects" });
  root = await mkdtemp(join(tmpdir(), "corvexa-first-use-"));
  broken = join(root, "broken-app");
  good = join(root, "good-app");
  await mkdir(broken);
  await mkdir(good);
  await writeFile(join(broken, "corvexa.yml"), "processes:\n  a: echo one\n  a: echo two\n");
  await writeFile(join(good, "corvexa.yml"), "processes:\n  web: exec sleep 600\n  worker: sh -c 'exec sleep 600'\n");
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

const main = () => app.page.getByRole("main");
const sidebar = () => app.page.locator('[data-testid="sidebar"]');
const projectOf = async (path) => (await app.bridge.invoke("project_list")).ok.find((p) => p.path.endsWith(basename(path)));
const header = () => app.page.locator('[data-testid="project-header"]');

test("a folder whose corvexa.yml fails to import opens as the project the core registered, with the error", async () => {
  const { page } = app;
  await app.bridge.invoke("testhost:dialog_answers", { answers: [broken] });
  await main().getByRole("button", { name: "Add Project" }).click();
  await header().getByText("broken-app", { exact: true }).waitFor();
  await eventually(async () => assert.match(await main().getByRole("alert").innerText(), /Invalid corvexa\.yml/), "the import error shown");
  await header().getByRole("button", { name: "Sync corvexa.yml (changed)" }).waitFor();
  await sidebar().getByText("broken-app", { exact: true }).waitFor();
  await eventually(async () => assert.equal(await sidebar().getByText("No projects yet.").count(), 0), "the sidebar's empty note gone");
  // The chooser says what it is for.
  const asked = (await app.bridge.invoke("testhost:calls")).ok.filter((c) => c.cmd === "dialog|open").at(-1);
  assert.deepEqual(asked.args.options, { directory: true, multiple: false, title: "Choose project folder" });
  const { id } = await projectOf(broken);
  await eventually(() => assert.ok(page.url().includes(id), page.url()), "the page at the new project");
});

test("adding the next folder from the sidebar opens it without the earlier error", async () => {
  await app.bridge.invoke("testhost:dialog_answers", { answers: [good] });
  await sidebar().getByRole("button", { name: "Add Project" }).click();
  await header().getByText("good-app", { exact: true }).waitFor();
  await main().locator('[data-testid="process-table"]').waitFor();
  await eventually(async () => assert.equal(await main().getByRole("alert").count(), 0), "no import error on the next project");
});

test("TRUST leaves START where it was", async () => {
  const project = await projectOf(good);
  const web = project.commands.find((c) => c.name === "web");
  const row = main().locator(`[data-testid="row-command:${web.id}"]`);
  const start = row.getByRole("button", { name: "START", exact: true });
  // Measured from the actions cell's own left edge, so that the other columns' widths do not count.
  const place = () =>
    start.evaluate((button) => {
      const cell = button.closest("td").getBoundingClientRect();
      const box = button.getBoundingClientRect();
      return { left: Math.round(box.left - cell.left), width: Math.round(box.width) };
    });
  const before = await place();
  await row.getByRole("button", { name: "TRUST", exact: true }).click();
  await row.getByText("UNTRUSTED").waitFor({ state: "detached" });
  // The badge goes first; START is enabled once the page has the trusted command.
  await row.getByRole("button", { name: "START", exact: true, disabled: false }).waitFor();
  assert.equal(await start.isEnabled(), true);
  await eventually(async () => assert.deepEqual(await place(), before), "START where it was");
});

test("Stop All reads as stopped, grey, with START", async () => {
  const project = await projectOf(good);
  for (const command of project.commands) await app.bridge.invoke("command_trust", { projectId: project.id, commandId: command.id });
  await app.goto(`/projects/${project.id}`);
  const rows = project.commands.map((c) => main().locator(`[data-testid="row-command:${c.id}"]`));
  await main().getByRole("button", { name: "▶ Start All" }).click();
  for (const row of rows) await row.getByText("RUNNING").waitFor();
  await main().getByRole("button", { name: "■ Stop All" }).click();
  for (const row of rows) {
    await row.locator('[data-testid="row-status"]', { hasText: "STOPPED" }).waitFor();
    await row.getByRole("button", { name: "START", exact: true }).waitFor();
    await eventually(async () => {
      assert.equal(await row.getByRole("button", { name: "RETRY" }).count(), 0);
      assert.doesNotMatch(await row.innerText(), /EXIT/);
    }, "a stopped row without RETRY or an exit code");
  }
  await eventually(async () => {
    const states = (await app.bridge.invoke("process_list", { projectId: project.id })).ok.map((p) => p.lifecycleState);
    assert.deepEqual(states, ["stopped", "stopped"]);
  }, "both processes stopped in the core");
});

test("a corvexa.yml edited on disk is noticed when the user comes back to the window", async () => {
  const sync = header().getByRole("button", { name: "Sync corvexa.yml (changed)" });
  await eventually(async () => assert.equal(await sync.count(), 0), "no sync offered before the edit");
  await writeFile(join(good, "corvexa.yml"), "processes:\n  web: exec sleep 600\n  worker: sh -c 'exec sleep 600'\n  docs: exec sleep 600\n");
  await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await sync.waitFor();
});

// The colours the page paints, as the browser resolved them, turned into sRGB through a canvas.
async function painted(locator) {
  return locator.evaluate((element) => {
    const style = getComputedStyle(element);
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const rgb = (colour) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#fff";
      ctx.fillRect(0, 0, 1, 1);
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
      return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
    };
    return { fill: rgb(style.backgroundColor), ink: rgb(style.color) };
  });
}

test("badges and a disabled START are readable in all twelve theme variants", async () => {
  const { page } = app;
  // The sync brings in the new, untrusted "docs" command.
  const project = await projectOf(good);
  assert.ok((await app.bridge.invoke("project_sync_corvexa", { projectId: project.id })).ok);
  // START is disabled only while the project's folder is missing, so the folder steps aside for
  // this test and comes back at its end.
  const away = `${good}-away`;
  await rename(good, away);
  try {
    await app.goto(`/projects/${project.id}`);
    await main().getByText("Project directory is missing:", { exact: false }).waitFor();
    const docs = (await projectOf(good)).commands.find((c) => c.name === "docs");
    const row = main().locator(`[data-testid="row-command:${docs.id}"]`);
    await row.getByText("UNTRUSTED").waitFor();
    const targets = {
      CORVEXA: row.getByText("CORVEXA", { exact: true }),
      UNTRUSTED: row.getByText("UNTRUSTED", { exact: true }),
      "disabled START": row.getByRole("button", { name: "START", exact: true }),
    };
    await eventually(async () => assert.equal(await targets["disabled START"].isDisabled(), true), "START disabled while the folder is missing");
    // Without motion, so that no colour is read halfway through a transition.
    await page.emulateMedia({ reducedMotion: "reduce" });
    const low = [];
    for await (const variant of everyThemeVariant(page)) {
      for (const [what, locator] of Object.entries(targets)) {
        const { fill, ink } = await painted(locator);
        const ratio = contrast(fill, ink);
        if (ratio < 4.5) low.push(`${variant} ${what}: ${ratio.toFixed(2)}`);
      }
      const warn = (await painted(targets.UNTRUSTED)).fill;
      const neutral = (await painted(targets.CORVEXA)).fill;
      if (warn.join() === neutral.join()) low.push(`${variant} UNTRUSTED looks like CORVEXA`);
    }
    assert.deepEqual(low, []);
  } finally {
    await rename(away, good);
  }
});

test("the palette's Recent group does not list Home a second time", async () => {
  const { page } = app;
  await app.goto("/");
  await page.waitForFunction(() => Boolean(window.__corvexaBridge));
  await app.goto(`/projects/${(await projectOf(good)).id}`);
  await header().waitFor();
  await openPalette(page);
  const palette = page.locator('[data-testid="command-palette"]');
  await palette.getByText("Recent", { exact: true }).waitFor();
  await eventually(async () => {
    const homes = await palette.locator("[cmdk-item]").evaluateAll((items) => items.filter((i) => i.textContent.trim().startsWith("Home")).length);
    assert.equal(homes, 1);
  }, "Home listed once in the palette");
  await page.keyboard.press("Escape");
});

test("a sidebar tooltip opens beside the sidebar, over none of its entries", async () => {
  const { page } = app;
  await app.goto("/projects");
  await header().waitFor();
  const button = sidebar().getByRole("button", { name: "Add Project" });
  await button.hover();
  const tip = page.locator('[data-testid="sidebar-tooltip"]');
  await tip.waitFor();
  await eventually(async () => assert.equal(await tip.innerText(), "Add a project folder to the workspace"), "the tooltip's text");
  const barBox = await eventually(async () => {
    const [tipBox, barBox, buttonBox] = [await tip.boundingBox(), await sidebar().boundingBox(), await button.boundingBox()];
    assert.ok(tipBox.x >= barBox.x + barBox.width, "the tip starts right of the sidebar");
    assert.ok(tipBox.y < buttonBox.y + buttonBox.height && tipBox.y + tipBox.height > buttonBox.y, "level with its entry");
    return barBox;
  }, "the tooltip beside the sidebar, level with its entry");
  await page.mouse.move(barBox.x + barBox.width + 300, barBox.y + 5);
  await tip.waitFor({ state: "detached" });
  await eventually(async () => assert.equal(await button.getAttribute("title"), "Add a project folder to the workspace"), "the button's title back");
  assert.deepEqual(app.pageErrors, []);
});
