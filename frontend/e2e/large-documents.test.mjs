// Large documents on the data pages in a real browser against the test host: a document past the
// size a text box holds, pasted with Ctrl+V, is held outside the box (its size and first lines
// shown), the jq playground's results over it equal the jq command line's, the JSON formatter and
// the YAML validator work on all of it, it becomes editable text on request, and copying or saving
// it gives the whole document.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, pasteText, startApp } from "./harness.mjs";

let app;
let dir;
before(async () => {
  app = await startApp();
  dir = await mkdtemp(join(tmpdir(), "corvexa-large-"));
  await app.page.setViewportSize({ width: 1280, height: 900 });
});
after(async () => {
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const page = () => app.page;
const clipboardText = async () => (await app.invoke("clipboard|read_text")).ok;
// Compares lengths first, so a failure does not print megabytes.
const sameText = (actual, expected, what) => {
  assert.equal(actual?.length, expected.length, `${what}: length`);
  assert.ok(actual === expected, `${what}: text`);
};
const waitForClipboard = (expected, what) => eventually(async () => sameText(await clipboardText(), expected, what), what);

// A little over the 1 Mi characters from which a box no longer holds a text: records with escapes,
// non-ASCII text, nesting and numbers that jq and the page write alike.
const records = Array.from({ length: 13000 }, (_, i) => ({ id: i, name: `item ${i} "q" \\ é ✓`, tags: ["a", "b"], owner: { id: i * 7, ok: i % 2 === 0 }, note: null }));
const DOCUMENT = JSON.stringify(records);
const YAML = records.map((r) => `- id: ${r.id}\n  name: "item ${r.id}"\n  tags: [a, b]\n  ok: ${r.owner.ok}\n`).join("");

async function jqCli(program, text) {
  const file = join(dir, "document.json");
  await writeFile(file, text);
  return execFileSync("jq", [program, file], { encoding: "utf8", maxBuffer: 1 << 28 }).replace(/\n$/, "");
}

// Pastes `text` over the box's whole text.
async function paste(label, text) {
  const box = page().getByRole("textbox", { name: label });
  await box.fill("");
  await pasteText(page(), box, text);
}

async function expectHeld(label, text) {
  const held = page().getByRole("group", { name: label });
  await held.waitFor();
  const size = new RegExp(`^Large document: ${text.length.toLocaleString("en-US")} characters`);
  await eventually(async () => assert.match(await page().getByTestId("held-document-size").textContent(), size), "the held document's size");
  await eventually(async () => assert.ok(text.startsWith(await page().getByTestId("held-document-head").textContent())), "the held document's first lines");
  await eventually(async () => assert.equal(await page().getByRole("textbox", { name: label }).count(), 0), "no text box while held");
}

test("jq playground: a pasted large document is held, and jq's results over it equal the jq command line's", async () => {
  await app.goto("/jq-playground");
  await page().getByTestId("jq-playground").waitFor();
  await page().getByLabel("Query").fill(".");
  await paste("Input JSON", DOCUMENT);
  await expectHeld("Input JSON", DOCUMENT);

  // The pretty whole is longer than the output area shows: the shown part is its start, and Copy
  // Output gives all of it.
  const pretty = await jqCli(".", DOCUMENT);
  const startsPretty = (shown) => assert.ok(shown.length > 0 && pretty.startsWith(shown), "the shown result is the start of jq's");
  await eventually(async () => startsPretty(await page().getByTestId("jq-output").textContent()), "the start of the pretty document");
  const note = /^Showing the first [\d,]+ of [\d,]+ lines\.$/;
  await eventually(async () => assert.match(await page().getByTestId("jq-output-note").textContent(), note), "the note on the shown part");
  await page().getByRole("button", { name: "Copy Output" }).click();
  await waitForClipboard(pretty, "the whole result");

  const program = "(map(select(.owner.ok) | .name) | length), (.[-1] | {id, name})";
  await page().getByLabel("Query").fill(program);
  const expected = await jqCli(program, DOCUMENT);
  await eventually(async () => assert.equal(await page().getByTestId("jq-output").textContent(), expected), "the filtered result");
  assert.deepEqual(app.pageErrors, []);
});

test("a held document copies and saves whole, and becomes editable text on request", async () => {
  await app.goto("/jq-playground");
  await page().getByTestId("jq-playground").waitFor();
  await paste("Input JSON", DOCUMENT);
  await expectHeld("Input JSON", DOCUMENT);

  await page().getByRole("button", { name: "Copy", exact: true }).click();
  await waitForClipboard(DOCUMENT, "the copied document");

  const target = join(dir, "saved.json");
  await app.invoke("testhost:dialog_answers", { answers: [target] });
  await page().getByRole("button", { name: "Save…" }).click();
  await eventually(async () => sameText(await readFile(target, "utf8").catch(() => ""), DOCUMENT, "the saved file"), "the saved document");

  await page().getByRole("button", { name: "Edit as text" }).click();
  const box = page().getByRole("textbox", { name: "Input JSON" });
  await eventually(async () => sameText(await box.inputValue(), DOCUMENT, "the box"), "the document in the box");
  await box.press("End");
  await box.press("Backspace");
  await eventually(async () => assert.equal((await box.inputValue()).length, DOCUMENT.length - 1), "an edit in the box");
  await eventually(async () => assert.equal(await page().getByRole("group", { name: "Input JSON" }).count(), 0), "the held view gone once edited");
  assert.deepEqual(app.pageErrors, []);
});

test("JSON formatter: a pasted large document is held and formatted whole, its large output held too", async () => {
  await app.goto("/json-formatter");
  await page().getByRole("textbox", { name: "Input JSON" }).waitFor();
  await paste("Input JSON", DOCUMENT);
  await expectHeld("Input JSON", DOCUMENT);
  await page().getByRole("button", { name: "Format", exact: true }).click();
  const formatted = JSON.stringify(records, null, 2);
  // The output is as large: held too, its first lines shown.
  const output = page().getByRole("group", { name: "Formatted Output" });
  const heldSize = new RegExp(`^Large document: ${formatted.length.toLocaleString("en-US")} characters`);
  await eventually(async () => assert.match(await output.getByTestId("held-document-size").textContent(), heldSize), "the formatted output's size");
  const startsFormatted = (head) => assert.ok(head.length > 0 && formatted.startsWith(head), "the held head is the formatted start");
  await eventually(async () => startsFormatted(await output.getByTestId("held-document-head").textContent()), "the formatted output's first lines");
  await page().getByRole("button", { name: "Copy Output" }).click();
  await waitForClipboard(formatted, "the formatted document");
  assert.deepEqual(app.pageErrors, []);
});

test("YAML validator: a pasted large document is held and validated whole", async () => {
  await app.goto("/yaml-validator");
  await page().getByTestId("yaml-validator").waitFor();
  await paste("YAML Input", YAML);
  await expectHeld("YAML Input", YAML);
  const json = JSON.stringify(records.map((r) => ({ id: r.id, name: `item ${r.id}`, tags: ["a", "b"], ok: r.owner.ok })), null, 2);
  await eventually(async () => assert.ok(json.startsWith(await page().getByTestId("yaml-json").textContent())), "the parsed structure");
  await page().getByRole("button", { name: "Copy JSON" }).click();
  await waitForClipboard(json, "the document as JSON");
  assert.deepEqual(app.pageErrors, []);
});

test("a large file dropped on the window is read whole and held outside the box", async () => {
  await app.goto("/json-formatter");
  await page().getByRole("textbox", { name: "Input JSON" }).waitFor();
  const file = join(dir, "dropped.json");
  await writeFile(file, DOCUMENT);
  // The window reports a dropped file by its path, for every listener of the page.
  await page().waitForFunction(() => window.__corvexaBridge?.listening("window://drag-drop"));
  await app.bridge.invoke("testhost:emit_events", { event: "window://drag-drop", payload: { paths: [file], position: { x: 300, y: 500 } } });
  await expectHeld("Input JSON", DOCUMENT);
  await page().getByRole("button", { name: "Copy", exact: true }).click();
  await waitForClipboard(DOCUMENT, "the dropped document");
  assert.deepEqual(app.pageErrors, []);
});
