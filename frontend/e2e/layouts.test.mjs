// engines: chromium webkitgtk
// Layouts that hold at 1280 and 800 px wide, in both engines (see driver.mjs): nothing runs
// past its card or into its neighbour, buttons keep their words on one line, native controls take
// the theme's accent, and the sidebar's tooltip goes when the pointer leaves.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, onlyIn, startDriver } from "./driver.mjs";
import { themeAccent } from "./colours.mjs";
import { readProcessTable, tableFaults, writeCorvexaFile } from "./process-table.mjs";

let app;
let folder;
let project;
let session;
let badged;
let badgedFolder;
before(async () => {
  app = await startDriver({
    async prepareHome(home) {
      const skill = join(home, ".claude", "skills", "pdf-reader-with-a-long-name");
      await mkdir(skill, { recursive: true });
      // Big enough for a size text of several characters ("293 KB").
      await writeFile(join(skill, "SKILL.md"), "---\nname: pdf-reader-with-a-long-name\ndescription: Reads PDF files\n---\n" + "x".repeat(300000));
    },
  });
  folder = await mkdtemp(join(tmpdir(), "corvexa-layouts-project-"));
  project = (await app.invoke("project_add", { path: folder })).ok;
  session = (await app.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  const added = await app.invoke("command_add", {
    projectId: project.id,
    def: {
      id: "",
      source: "local",
      name: "dev-server-for-the-web-front-end",
      command: "npm run dev -- --port 5173 --host 127.0.0.1 --strictPort --clearScreen false",
      cwd: null,
      env: {},
      restartWhenChanged: [],
      autoStart: false,
      autoRestart: false,
    },
  });
  assert.ok(added.ok, JSON.stringify(added));
  badgedFolder = await mkdtemp(join(tmpdir(), "corvexa-layouts-badged-"));
  await writeCorvexaFile(badgedFolder, 10);
  badged = (await app.invoke("project_add", { path: badgedFolder })).ok;
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
  if (badgedFolder) await rm(badgedFolder, { recursive: true, force: true });
});

const page = () => app.page;

// The gaps between the texts of a table's neighbouring headings, in pixels.
const headingGaps = (table) =>
  table.locator("th").evaluateAll((cells) =>
    cells.slice(1).map((cell, i) => {
      const text = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return range.getBoundingClientRect();
      };
      return text(cell).left - text(cells[i]).right;
    }),
  );
const widths = [1280, 800];
const at = (width) => page().setViewportSize({ width, height: width === 1280 ? 800 : 600 });

// Once the page shows the project, the user trusts "web", which then runs and fails while the page
// is open, so its output is unseen; its corvexa.yml line changes and the user syncs, so it is
// untrusted again: every badge and action a row can carry. (Unseen output is the page's own memory,
// so it is made after the page is loaded.)
// The real window reaches the same row and reads it with the same reader through its own file
// (window/process-table.test.mjs), which waits for the row's exit on the row's rendered text.
const richestRowHere = onlyIn("chromium", "window/process-table.test.mjs reads this row in the real window");
let runs = 0;
async function showRichestRow(project) {
  await page().getByTestId("process-table").waitFor();
  const web = (await app.invoke("project_list")).ok.find((p) => p.id === project.id).commands.find((c) => c.name === "web");
  const row = page().getByTestId(`row-command:${web.id}`);
  await row.getByRole("button", { name: "TRUST", exact: true }).click();
  await row.getByText("UNTRUSTED").waitFor({ state: "detached" });
  await app.invoke("command_start", { projectId: project.id, commandId: web.id });
  await row.getByText("New output").waitFor();
  await row.getByTestId("row-status").getByText(/^EXIT \d+$/).waitFor();
  await writeCorvexaFile(badgedFolder, 10 + ++runs);
  await page().getByRole("button", { name: "⋯ Actions" }).click();
  await page().getByRole("menuitem", { name: "Sync corvexa.yml" }).click();
  await row.getByText("UNTRUSTED").waitFor();
}

for (const width of widths) {
  test(`skill card: the size text stays inside its card at ${width} px`, async () => {
    await at(width);
    await app.goto("/skills");
    const size = page().getByTestId("skill-card-size").first();
    await size.waitFor();
    await eventually(async () => {
      const [inner, outer] = await size.evaluate((el) => [el.getBoundingClientRect().right, el.parentElement.getBoundingClientRect().right]);
      assert.ok(inner <= outer + 0.5, `size text ends at ${inner}, its card at ${outer}`);
    }, "the size text inside the card");
  });

  test(`icon generator: one icon set a line at ${width} px`, async () => {
    await at(width);
    await app.goto("/icon-generator");
    await page().getByTestId("icon-sets").waitFor();
    await eventually(async () => {
      const boxes = await page().getByTestId("icon-sets").locator("label").evaluateAll((els) => els.map((el) => el.getBoundingClientRect()).map((r) => [r.top, r.bottom]));
      assert.ok(boxes.length > 2);
      for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i][0] >= boxes[i - 1][1] - 0.5, `set ${i} overlaps the one above`);
    }, "the sets one under the other");
  });

  test(`project table: the headings keep a gap at ${width} px`, async () => {
    await at(width);
    await app.goto(`/projects/${project.id}`);
    await page().getByTestId("process-table").waitFor();
    await eventually(async () => {
      const gaps = await headingGaps(page().getByTestId("process-table"));
      for (const gap of gaps) assert.ok(gap >= 8, `headings ${gaps.join(", ")} px apart`);
    }, "the headings apart");
  });

  test(`skill settings: the folder table's headings keep a gap and its rows stay in their card at ${width} px`, async () => {
    await at(width);
    await app.goto("/settings/skills");
    const table = page().getByTestId("skills-settings").locator("table");
    await table.locator("tbody tr").first().waitFor();
    await eventually(async () => {
      const gaps = await headingGaps(table);
      assert.equal(gaps.length, 5);
      // The last heading is empty (the Reveal column's): the words before it are what must stay apart.
      for (const gap of gaps.slice(0, 4)) assert.ok(gap >= 8, `headings ${gaps.join(", ")} px apart`);
      const [right, frame] = await table.evaluate((el) => [
        Math.max(...[...el.querySelectorAll("button")].map((b) => b.getBoundingClientRect().right)),
        el.parentElement.getBoundingClientRect().right,
      ]);
      assert.ok(right <= frame + 0.5, `the Reveal buttons end at ${right}, the card at ${frame}`);
    }, "the headings apart and the rows inside the card");
  });

  test(`project table: every row's actions in view and no label broken at ${width} px`, async () => {
    await at(width);
    await app.goto(`/projects/${project.id}`);
    const table = page().getByTestId("process-table");
    await table.waitFor();
    await eventually(async () => {
      const seen = await table.evaluate((el) => {
        const frame = el.parentElement.getBoundingClientRect();
        const lines = (node) => {
          const range = document.createRange();
          range.selectNodeContents(node);
          return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
        };
        const buttons = [...el.querySelectorAll("tbody button")].filter((b) => b.getAttribute("title") !== "Open");
        const labels = [
          ...document.querySelectorAll("[role=tablist] button"),
          document.querySelector("[data-menu-opener=add-process]"),
          document.querySelector("[data-menu-opener=project-actions]"),
          ...[...document.querySelectorAll("button")].filter((b) => /^. (Start|Stop) All$/.test(b.textContent.trim())),
        ];
        return {
          scrolls: el.parentElement.scrollWidth > el.parentElement.clientWidth + 1,
          outside: buttons.filter((b) => b.getBoundingClientRect().right > Math.min(frame.right, window.innerWidth) + 0.5).map((b) => b.textContent),
          actions: buttons.map((b) => b.textContent.trim()),
          broken: labels.filter((b) => lines(b) !== 1).map((b) => b.textContent),
          commands: [...el.querySelectorAll("[data-testid=row-command]")].map((c) => c.title),
        };
      });
      assert.equal(seen.scrolls, false, "the table scrolls sideways");
      assert.deepEqual(seen.outside, [], "row actions out of view");
      assert.ok(seen.actions.includes("START") && seen.actions.includes("⋯"), `the actions ${seen.actions.join(", ")}`);
      assert.deepEqual(seen.broken, [], "labels broken over lines");
      assert.ok(seen.commands.includes("npm run dev -- --port 5173 --host 127.0.0.1 --strictPort --clearScreen false"), "the whole command on hover");
    }, "the row actions in view");
  });

  test(`project table: names break only between words, badges wrap whole and every row's actions stay in view at ${width} px`, richestRowHere, async () => {
    await at(width);
    await app.goto(`/projects/${badged.id}`);
    await showRichestRow(badged);
    await eventually(async () => assert.deepEqual(tableFaults(await page().evaluate(readProcessTable)), []), "the names, badges and actions in place");
  });

  test(`session page: the header buttons keep their words on one line at ${width} px`, async () => {
    await at(width);
    await app.goto(`/projects/${project.id}/session/${session.id}`);
    const back = page().getByRole("button", { name: "Back to overview" });
    await back.waitFor();
    await eventually(async () => {
      const lines = await back.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      assert.equal(lines, 1);
    }, "one line of text in the button");
  });

  test(`install dialog: the source field spans the dialog at ${width} px`, async () => {
    await at(width);
    await app.goto("/skills");
    await page().getByRole("button", { name: "Install", exact: true }).click();
    const dialog = page().getByRole("dialog", { name: "Install a skill" });
    const field = dialog.getByLabel("Install source");
    await field.waitFor();
    await eventually(async () => {
      const [inner, outer] = await field.evaluate((el) => [el.getBoundingClientRect().width, el.closest("[role=dialog]").getBoundingClientRect().width]);
      assert.ok(inner >= outer * 0.75, `field ${inner} px in a ${outer} px dialog`);
    }, "a wide source field");
    await page().keyboard.press("Escape");
  });
}

test("sliders and radio buttons take the theme's accent, in both appearances", async () => {
  await at(1280);
  for (const [path, control] of [["/image-converter", "input[type=range]"], ["/curl-generator", "input[type=radio]"]]) {
    await app.goto(path);
    if (path === "/curl-generator") await page().getByRole("tab", { name: "Body" }).click();
    for (const dark of [false, true]) {
      await page().evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
      const want = await themeAccent(page());
      await eventually(async () => assert.equal(await page().locator(control).first().evaluate((el) => getComputedStyle(el).accentColor), want), `${control} on ${path}`);
    }
  }
});

test("the sidebar's tooltip goes when the pointer leaves", async () => {
  await at(1280);
  await app.goto("/");
  const item = page().getByTestId("sidebar").locator("[title]").first();
  await item.hover();
  await page().getByTestId("sidebar-tooltip").waitFor();
  await page().mouse.move(900, 500);
  await eventually(async () => assert.equal(await page().getByTestId("sidebar-tooltip").count(), 0), "the tooltip gone");
});
