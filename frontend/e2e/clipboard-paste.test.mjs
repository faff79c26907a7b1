// engines: chromium webkitgtk
// What the paste keys bring into a live session's terminal, pressed as a user presses them (the
// terminal pastes with Ctrl+Shift+V and Shift+Insert; its Ctrl+V is the program's): an image alone on
// the clipboard, as a screenshot tool leaves it, is saved and its path typed; one over 25 MiB is
// refused with its size; text and a copied file list paste as before. In the real window the
// clipboard's owner is another X client (xclip), as a screenshot tool is, and the keys go through the
// X server; in Chromium the core's clipboard is the test host's stand-in and the page's own holds
// nothing but the text the test copies.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { crc32 } from "node:zlib";
import { eventually, startDriver } from "./driver.mjs";
import { waitForLines } from "./terminal.mjs";

const run = promisify(execFile);
// A tiny but real PNG (1x1, transparent).
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
const LIMIT = 25 * 1024 * 1024;

// The same picture, one byte over the limit: a comment chunk as large as it takes, before its end.
function largePng() {
  const end = PNG.length - 12;
  const type = Buffer.from("tEXt");
  const data = Buffer.concat([Buffer.from("Comment\0"), Buffer.alloc(LIMIT + 1 - PNG.length - 12 - 8, "a")]);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const check = Buffer.alloc(4);
  check.writeUInt32BE(crc32(Buffer.concat([type, data])));
  return Buffer.concat([PNG.subarray(0, end), head, type, data, check, PNG.subarray(end)]);
}
const TOO_LARGE = "Pasted file is 25.0 MB — too large to attach. Save it to disk and drop the file instead.";
const KEYS = ["Control+Shift+V", "Shift+Insert"];

let app;
let folder;
let live;
let owner = null;
// The session's attachment folder, as the first saved screenshot names it.
let attachments = null;

before(async () => {
  app = await startDriver();
  folder = await mkdtemp(join(tmpdir(), "corvexa-paste-"));
  const project = (await app.invoke("project_add", { path: folder })).ok;
  live = (await app.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  assert.ok(live?.id, "a session was created");
  await app.goto(`/projects/${project.id}/session/${live.id}`);
  await app.page.locator(`[data-testid="terminal-view"][data-ready="${live.id}"]`).waitFor();
  // Into the terminal as a user gets there: a click on it.
  const box = await app.page.locator('[data-testid="terminal-view"]').boundingBox();
  await app.clickAt(box.x + box.width / 2, box.y + box.height / 2);
  await eventually(async () => assert.equal(await app.evaluate(() => document.activeElement?.closest("[data-testid=terminal-view]") != null), true), "the terminal focused");
});
after(async () => {
  owner?.kill();
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// The clipboard holds only `bytes` of `type`: in the real window an X client owns it, as the tool
// that copied them would; in Chromium an image is the core's stand-in's and text the page's own.
async function setClipboard(type, bytes) {
  if (app.engine === "chromium") {
    if (type === "image/png") {
      const answer = await app.bridge.invoke("testhost:clipboard_image", { data: bytes.toString("base64") });
      assert.deepEqual(answer, { ok: bytes.length });
    } else {
      await app.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await app.evaluate((text) => navigator.clipboard.writeText(text), bytes.toString());
    }
    return;
  }
  owner?.kill();
  const file = join(folder, "clipboard.bin");
  await writeFile(file, bytes);
  owner = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", type, "-i", file], { stdio: "ignore" });
  await eventually(async () => {
    const { stdout } = await run("xclip", ["-selection", "clipboard", "-t", "TARGETS", "-o"]);
    assert.ok(stdout.split("\n").includes(type), stdout);
  }, `the clipboard holding ${type}`);
}

// Starts a no-op command line marked for this round, presses `key`, and answers the line once the
// typed text shows after the mark and `shown` holds for it; Enter then ends the line.
let round = 0;
async function pasted(key, shown, what) {
  round += 1;
  const mark = `: round-${round} `;
  await app.invoke("process_write", { id: live.id, data: mark });
  await waitForLines(app.page, (lines) => lines.some((l) => l.includes(mark.trim())), `round ${round} on the prompt`, { joinWrapped: true });
  await app.strokes(key);
  const lines = await waitForLines(app.page, (all) => all.some((l) => l.includes(mark) && shown(l.slice(l.indexOf(mark) + mark.length))), what, { joinWrapped: true });
  await app.invoke("process_write", { id: live.id, data: "\r" });
  const line = lines.find((l) => l.includes(mark));
  return line.slice(line.indexOf(mark) + mark.length);
}

const attachmentError = () => app.evaluate(() => document.querySelector("[data-testid=attachment-error]")?.textContent ?? null);

test("a screenshot on the clipboard is saved and its path typed with either paste key", async () => {
  await setClipboard("image/png", PNG);
  const saved = [];
  for (const key of KEYS) {
    const typed = await pasted(key, (rest) => /-screenshot\.png $/.test(rest), `${key}: the saved screenshot's path typed`);
    saved.push(typed.trim());
  }
  for (const path of saved) {
    assert.match(path, /\/attachments\/[^/]+\/\d{8}-\d{6}-[0-9a-f]{6}-screenshot\.png$/, path);
    assert.equal(dirname(path).endsWith(`/attachments/${live.id}`), true, path);
    assert.deepEqual(await readFile(path), PNG, `${path} holds the image`);
  }
  assert.notEqual(saved[0], saved[1], "each paste saved anew");
  attachments = dirname(saved[0]);
  assert.deepEqual((await readdir(dirname(saved[0]))).sort(), saved.map((p) => p.slice(dirname(p).length + 1)).sort());
  assert.equal(await attachmentError(), null);
});

// An owner sends an image of more than one X request in pieces; the engine has read it too over the
// window's own connection when the core reads it.
test(
  "a screenshot over 25 MiB is refused with its size, nothing saved or typed",
  async () => {
    const large = largePng();
    assert.equal(large.length, LIMIT + 1);
    await setClipboard("image/png", large);
    assert.ok(attachments, "the folder of the first screenshot");
    const folderBefore = await readdir(attachments).catch(() => []);
    await app.strokes(KEYS[0]);
    await eventually(async () => assert.equal(await attachmentError(), TOO_LARGE), "the too-large image refused");
    assert.deepEqual(await readdir(attachments).catch(() => []), folderBefore, "nothing saved");
    // The next saved paste clears it.
    await setClipboard("image/png", PNG);
    await pasted(KEYS[1], (rest) => /-screenshot\.png $/.test(rest), "the small screenshot after it");
    await eventually(async () => assert.equal(await attachmentError(), null), "the error cleared");
  },
);

test("text and a copied file list paste as before with either paste key", async () => {
  await setClipboard("text/plain", Buffer.from("plain words"));
  for (const key of KEYS) assert.equal(await pasted(key, (rest) => rest === "plain words", `${key}: the text typed`), "plain words");
  if (app.engine !== "webkitgtk") return;
  // A file manager's copy, as its list of addresses.
  const copied = join(folder, "notes one.txt");
  await writeFile(copied, "a");
  await setClipboard("text/uri-list", Buffer.from(`file://${encodeURI(copied)}\r\n`));
  for (const key of KEYS) {
    assert.equal(await pasted(key, (rest) => rest.includes("notes one.txt"), `${key}: the copied file's path typed`), `'${copied}' `);
  }
  assert.equal(await attachmentError(), null);
});
