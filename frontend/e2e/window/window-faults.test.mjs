// What only the real window does for the page, each in a window of its own: downloads saved through
// the native save dialog, the opener without a browser, where a save dialog starts, links inside a
// preview, the page's alert and confirm as native dialogs. Dialogs are answered by the test hooks
// (CORVEXA_TEST_DIALOG, one answer for every dialog, each logged: "dialog KIND", "script-dialog …")
// or, where what the dialog shows is the point, shown for real and answered with the keyboard
// through the X server.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { startWindow, eventually, xpathText } from "./harness.mjs";

const run = promisify(execFile);

async function scratch() {
  return mkdtemp(join(tmpdir(), "corvexa-window-out-"));
}

// One window for `body`, closed whatever happens.
async function withWindow(options, body) {
  const app = await startWindow(options);
  try {
    return await body(app);
  } finally {
    await app.close();
  }
}

const dialogLines = async (app) => (await app.log()).split("\n").filter((line) => line.startsWith("dialog "));

// X windows whose title is exactly `title`.
async function windowsTitled(title) {
  try {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

async function pressKeys(windowId, ...keys) {
  await run("xdotool", ["windowactivate", "--sync", windowId]).catch(() => undefined);
  await run("xdotool", ["key", "--clearmodifiers", ...keys]);
}

// The Base64 page's history entries, as their visible texts.
async function base64History(app) {
  await app.session.click(await app.elementAt("//button[@role='tab'][normalize-space(.)='History']", "the History tab"));
  return app.session.execute(
    "return [...document.querySelectorAll('[data-testid=base64-history] li')].map((item) => item.innerText)",
  );
}

async function typeMarkdown(app, text) {
  const input = await app.element("textarea[aria-label='Markdown Input']");
  await app.session.clear(input);
  await app.session.type(input, text);
  return input;
}

test("Export Settings saves its corvexa-settings.json download through the native save dialog", async () => {
  const out = await scratch();
  const target = join(out, "corvexa-settings.json");
  try {
    await withWindow({ dialog: target }, async (app) => {
      await app.open("/settings/backup", "import-settings-input");
      await app.session.click(await app.button("Export Settings"));
      const saved = await eventually(async () => JSON.parse(await readFile(target, "utf8")), "the exported settings file");
      for (const key of ["theme", "colorTheme", "defaultTool", "fontSize", "terminal"]) assert.ok(key in saved, `${key} is exported`);
      // The file can be whole a moment before the engine reports the download finished.
      await eventually(async () => {
        const log = (await app.log()).split("\n");
        assert.ok(log.includes("download corvexa-settings.json"), "the download asked the save dialog for its place");
        assert.ok(log.includes(`download finished ${target}`), "the download finished there");
      }, "the download's log lines");
    });
  } finally {
    await rm(out, { recursive: true, force: true });
  }
});

test("Base64 Download Decoded saves the decoded bytes, and the history says so only after a save", async () => {
  const out = await scratch();
  const target = join(out, "decoded.bin");
  try {
    await withWindow({ dialog: target }, async (app) => {
      await app.open("/base64-converter", "base64-converter");
      await app.session.click(await app.elementAt("//button[@role='tab'][normalize-space(.)='File']", "the File tab"));
      await app.session.type(await app.element("textarea[aria-label='Base64 Output:']"), Buffer.from("bytes\u0000\u00ff").toString("base64"));
      await app.session.click(await app.button("Download Decoded"));
      await eventually(async () => assert.deepEqual(await readFile(target), Buffer.from("bytes\u0000\u00ff")), "the decoded file");
      await eventually(async () => assert.ok((await base64History(app)).some((entry) => entry.includes("Downloaded: decoded-file"))), "the download in the history");
    });
    // A cancelled save leaves no "Downloaded" entry: once an encode made after it is in the history,
    // the history holds that encode alone.
    await withWindow({ dialog: null }, async (app) => {
      await app.open("/base64-converter", "base64-converter");
      await app.session.click(await app.elementAt("//button[@role='tab'][normalize-space(.)='File']", "the File tab"));
      await app.session.type(await app.element("textarea[aria-label='Base64 Output:']"), "aGVsbG8=");
      await app.session.click(await app.button("Download Decoded"));
      await eventually(async () => (await dialogLines(app)).includes("dialog save"), "the save dialog, cancelled");
      await app.session.click(await app.elementAt("//button[@role='tab'][normalize-space(.)='Text']", "the Text tab"));
      await app.session.type(await app.element("textarea[aria-label='Input Text:']"), "after");
      await app.session.click(await app.button("Encode to Base64"));
      await eventually(async () => {
        const history = await base64History(app);
        assert.ok(history.some((entry) => entry.includes("YWZ0ZXI=")), "the encode is in the history");
        assert.deepEqual(history.filter((entry) => entry.includes("Downloaded:")), []);
      }, "a history with the encode and no download");
    });
  } finally {
    await rm(out, { recursive: true, force: true });
  }
});

test("an external link with no browser installed shows an error naming the address", async () => {
  const empty = await scratch();
  for (const dir of ["bin", "share", "etc"]) await mkdir(join(empty, dir));
  const address = "https://example.invalid/guide";
  try {
    // The opener really tries (and logs) it; no handler of http anywhere: of the system's shared
    // data only GTK's settings schemas stay. The error's alert is answered and logged by the hooks.
    const env = {
      CORVEXA_TEST_OPENER: "system",
      PATH: join(empty, "bin"),
      XDG_DATA_DIRS: join(empty, "share"),
      XDG_CONFIG_DIRS: join(empty, "etc"),
      GSETTINGS_SCHEMA_DIR: "/usr/share/glib-2.0/schemas",
    };
    await withWindow({ dialog: "Ok", env }, async (app) => {
      await app.open("/markdown-viewer", "markdown-preview");
      await typeMarkdown(app, `[the guide](${address})`);
      const link = await app.elementAt("//*[@data-testid='markdown-preview']//a[normalize-space(.)='the guide']", "the link in the preview");
      await app.session.click(link);
      const alert = `script-dialog alert ${JSON.stringify(`Could not open ${address} via the system opener: No application is set up to open ${address}`)}`;
      await eventually(async () => assert.ok((await app.log()).split("\n").includes(alert), alert), "an alert naming the address");
    });
  } finally {
    await rm(empty, { recursive: true, force: true });
  }
});

test("a save dialog given a bare name starts in the home folder, not the working folder", async () => {
  // The real dialog (no canned answer); the working folder is another folder than home.
  await withWindow({}, async (app) => {
    await app.session.execute(
      `window.__saved = undefined;
       const id = 2e9;
       document.addEventListener("corvexa:reply", (event) => {
         const reply = JSON.parse(event.detail);
         if (reply.id === id) window.__saved = reply;
       });
       document.dispatchEvent(new CustomEvent("corvexa:invoke", {
         detail: JSON.stringify({ id, cmd: "dialog|save", args: { options: { defaultPath: "corvexa-notes.txt", title: "Save Notes" } } }) }));`,
    );
    const [dialog] = await eventually(async () => {
      const found = await windowsTitled("Save Notes");
      return found.length > 0 && found;
    }, "the save dialog on the screen");
    await pressKeys(dialog, "Return");
    await eventually(
      async () => assert.deepEqual(await app.session.execute("return window.__saved ?? null"), { id: 2e9, ok: join(app.home, "corvexa-notes.txt") }),
      "the chosen file in the home folder",
    );
  });
});

test("a relative link in the Markdown Viewer preview keeps the page and the typed text", async () => {
  await withWindow({}, async (app) => {
    await app.open("/markdown-viewer", "markdown-preview");
    await typeMarkdown(app, "[next page](other.md)");
    const link = await app.elementAt("//*[@data-testid='markdown-preview']//a[normalize-space(.)='next page']", "the link in the preview");
    const before = await app.session.url();
    await app.session.click(link);
    const field = () => app.session.find("textarea[aria-label='Markdown Input']");
    const unchanged = async (text) => {
      assert.equal(await app.session.url(), before);
      assert.equal(await app.session.property(await field(), "value"), text);
    };
    await eventually(() => unchanged("[next page](other.md)"), "the same page with the typed text");
    // Typing after the click reaches the same field: the page was not replaced under it.
    await app.session.type(await field(), " and on");
    await eventually(() => unchanged("[next page](other.md) and on"), "the text typed after the click in the same field");
  });
});

test("alert and confirm are native dialogs titled Corvexa, answerable by the test hooks", async () => {
  // Answered by the hooks: Reset to Defaults asks a confirm, resets, and tells so in an alert.
  await withWindow({ dialog: "Ok" }, async (app) => {
    await app.open("/settings/backup", "import-settings-input");
    await app.session.execute("localStorage.setItem('corvexa-settings', JSON.stringify({ fontSize: 19 }))");
    await app.session.click(await app.button("Reset to Defaults"));
    await eventually(async () => {
      const lines = (await app.log()).split("\n").filter((line) => line.startsWith("script-dialog "));
      assert.deepEqual(lines, [
        `script-dialog confirm ${JSON.stringify("Are you sure you want to reset all settings to default values?")}`,
        `script-dialog alert ${JSON.stringify("Settings have been reset to default values.")}`,
      ]);
    }, "the confirm and the alert through the hooks");
    await eventually(
      async () => assert.equal(await app.session.execute("return JSON.parse(localStorage.getItem('corvexa-settings')).fontSize ?? null"), null),
      "the settings reset to the defaults",
    );
  });
  // Shown for real: a second window titled Corvexa over the main one; Escape declines the confirm.
  await withWindow({}, async (app) => {
    await app.open("/settings/backup", "import-settings-input");
    await app.session.execute("localStorage.setItem('corvexa-settings', JSON.stringify({ fontSize: 19 }))");
    await app.session.click(await app.button("Reset to Defaults"));
    const titled = await eventually(async () => {
      const found = await windowsTitled("Corvexa");
      return found.length >= 2 && found;
    }, "a dialog titled Corvexa beside the window");
    await pressKeys(titled.at(-1), "Escape");
    await eventually(async () => {
      assert.equal((await windowsTitled("Corvexa")).length, 1, "the dialog is closed");
      assert.equal(await app.session.execute("return JSON.parse(localStorage.getItem('corvexa-settings')).fontSize"), 19);
    }, "the dialog closed and the settings kept");
  });
});
