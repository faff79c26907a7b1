// A page's request for a new window in the real window, and where a newly opened page starts. The
// window makes no second web view: "Open in Browser ↗" of a saved website and a script's
// window.open() go to the system's opener (its calls logged by the test hooks), and when no program
// opens the address the page says so. A page opened from the palette starts at its top.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startWindow, eventually } from "./harness.mjs";

let site;
let origin;

before(async () => {
  site = createServer((_request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<!doctype html><title>Saved Site</title><p>a saved site</p>");
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${site.address().port}`;
});
after(() => new Promise((resolve) => site?.close(resolve)));

async function withWindow(options, body) {
  const app = await startWindow(options);
  try {
    return await body(app);
  } finally {
    await app.close();
  }
}

// A button that opens `url` in a new window when clicked: the engine lets a script open windows only
// on a user's gesture.
async function clickToOpen(app, url) {
  await app.session.execute(
    `document.getElementById("open-window")?.remove();
     const button = document.createElement("button");
     button.id = "open-window";
     button.textContent = "open a window";
     button.style = "position: fixed; left: 0; top: 0; z-index: 100000";
     button.onclick = () => { window.__opened = window.open(arguments[0], "_blank"); };
     document.body.appendChild(button);`,
    [url],
  );
  await app.session.click(await app.element("#open-window", "the button that opens a window"));
}

const opened = async (app) => (await app.log()).split("\n").filter((line) => line.startsWith("open "));

test("Open in Browser of a saved website and a script's new window go to the system opener", async () => {
  await withWindow({}, async (app) => {
    // The page writes its list of saved websites once as it starts: the site is added after that.
    await eventually(
      async () => assert.notEqual(await app.session.execute(`return localStorage.getItem("corvexa-external-pages")`), null),
      "the saved websites' list written by the starting page",
    );
    await app.session.execute(
      `localStorage.setItem("corvexa-external-pages", JSON.stringify([
         { id: "site1", title: "Saved Site", favicon: "", url: arguments[0], addedAt: "2026-01-01T00:00:00Z" }]));`,
      [`${origin}/`],
    );
    await app.open("/external/site1", "external-page");
    await app.session.click(await app.button("Open in Browser ↗"));
    await eventually(async () => assert.deepEqual(await opened(app), [`open ${origin}/`]), "the saved site handed to the opener");

    // A script's window.open() on a click: no second web view is made (open() answers null) and
    // the address goes out too; a blank window is nothing the system could open.
    await clickToOpen(app, `${origin}/popup.html`);
    await eventually(async () => assert.deepEqual(await opened(app), [`open ${origin}/`, `open ${origin}/popup.html`]), "the script's new window handed to the opener");
    assert.equal(await app.session.execute("return window.__opened"), null);
    await clickToOpen(app, "about:blank");
    await clickToOpen(app, `${origin}/last.html`);
    await eventually(
      async () => assert.deepEqual(await opened(app), [`open ${origin}/`, `open ${origin}/popup.html`, `open ${origin}/last.html`]),
      "only the web addresses handed to the opener",
    );
  });
});

test("a script's new window with no browser installed shows the opener's error", async () => {
  const empty = await mkdtemp(join(tmpdir(), "corvexa-window-empty-"));
  for (const dir of ["bin", "share", "etc"]) await mkdir(join(empty, dir));
  const address = "https://example.invalid/from-a-terminal";
  try {
    // The opener really tries; nothing on this desktop opens http (as a terminal's Ctrl+click meets
    // it, whose page falls back to a new window when the opener fails).
    const env = {
      CORVEXA_TEST_OPENER: "system",
      PATH: join(empty, "bin"),
      XDG_DATA_DIRS: join(empty, "share"),
      XDG_CONFIG_DIRS: join(empty, "etc"),
      GSETTINGS_SCHEMA_DIR: "/usr/share/glib-2.0/schemas",
    };
    await withWindow({ dialog: "Ok", env }, async (app) => {
      await clickToOpen(app, address);
      const alert = `script-dialog alert ${JSON.stringify(`Could not open ${address} via the system opener: No application is set up to open ${address}`)}`;
      await eventually(async () => assert.ok((await app.log()).split("\n").includes(alert), alert), "an alert naming the address");
    });
  } finally {
    await rm(empty, { recursive: true, force: true });
  }
});

test("a page opened from the palette starts at its top", async () => {
  await withWindow({}, async (app) => {
    const scroller = "document.querySelector('#main-content > div')";
    const palette = async (name, testid) => {
      // Ctrl+K, then the page's name and Enter in the palette's field.
      await app.session.type(await app.element("body"), "\uE009k\uE000");
      const field = await app.element("input[placeholder='Jump to tools, projects, agents & terminals…']", "the palette's field");
      await app.session.type(field, name);
      await app.session.type(field, "\uE007");
      await app.element(`[data-testid='${testid}']`, `the page ${name}`);
    };
    await app.open("/", "home-page");
    // The tester's page is loaded once, so that the second opening shows it at once.
    await palette("Regex Tester", "regex-tester");
    await palette("Home", "home-page");
    await eventually(async () => {
      await app.session.execute(`${scroller}.scrollTop = ${scroller}.scrollHeight`);
      assert.ok((await app.session.execute(`return ${scroller}.scrollTop`)) > 200, "home scrolled down");
    }, "the home page scrolled down");
    await palette("Regex Tester", "regex-tester");
    await eventually(async () => assert.equal(await app.session.execute(`return ${scroller}.scrollTop`), 0), "the Regex Tester at its top");
  });
});
