// The text tool pages in a real browser against the test host: every page opens from the palette,
// each page's main path and its error display, and the HTML preview's sandbox, which keeps what it
// shows away from the page, its storage and the bridge.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { access, mkdtemp, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openPalette, startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
  await app.page.setViewportSize({ width: 1280, height: 900 });
});
after(async () => {
  await app?.close();
});

const page = () => app.page;

async function open(id) {
  await app.goto("/" + id);
  await page().getByTestId(id).waitFor();
}

const TOOLS = [
  ["base64-converter", "Base64 Converter"],
  ["escape-tool", "Escape / Unescape"],
  ["number-base", "Number Base Converter"],
  ["id-generator", "ID Generator"],
  ["string-generator", "String Generator"],
  ["lorem-generator", "Lorem Generator"],
  ["text-diff", "Text Diff"],
  ["regex-tester", "Regex Tester"],
  ["html-previewer", "HTML Previewer"],
  ["notepad", "Notepad"],
  ["timestamp-converter", "Timestamp Converter"],
  ["timezone-converter", "Timezone Converter"],
  ["cron-generator", "Cron Generator"],
  ["semver-calculator", "SemVer Calculator"],
  ["color-picker", "Color Picker"],
  ["yaml-validator", "YAML Validator"],
  ["yaml-converter", "YAML Converter"],
  ["dockerfile-validator", "Dockerfile Validator"],
  ["github-actions", "GitHub Actions Generator"],
  ["gitlab-ci", "GitLab CI Generator"],
];

test("the home page counts every tool card and each text page opens from the palette", async () => {
  await app.goto("/");
  await page().getByTestId("home-page").waitFor();
  const cards = await page().getByTestId("tool-card").count();
  assert.match(await page().locator("h1 + p").textContent(), new RegExp(`^A collection of ${cards} powerful`));
  for (const [id] of TOOLS) assert.equal(await page().locator(`a[href="/${id}"][data-testid="tool-card"]`).count(), 1, `${id} has a card`);
  for (const [id, name] of TOOLS) {
    await (await openPalette(page())).fill(name);
    await page().keyboard.press("Enter");
    await page().getByTestId(id).waitFor();
    await eventually(async () => assert.equal(await page().evaluate(() => location.pathname), "/" + id), `the address of ${id}`);
  }
  assert.deepEqual(app.pageErrors, []);
});

test("Base64: text encodes through UTF-8, a bad text shows the decode message", async () => {
  await open("base64-converter");
  await page().getByLabel("Input Text:").fill("é");
  await page().getByRole("button", { name: "Encode to Base64" }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Output:").inputValue(), "w6k="), "the Base64 of é");
  await page().getByLabel("Input Text:").fill("w6");
  await page().getByRole("button", { name: "Decode from Base64" }).click();
  await page().getByText("Failed to decode Base64. Please check that the input is valid Base64.").waitFor();
  await page().getByRole("tab", { name: "History" }).click();
  await eventually(async () => assert.equal(await page().getByTestId("base64-history").locator("li").count(), 1), "one history entry");
});

test("Base64: Download Decoded saves where the user chose and records only what was written", async () => {
  const dir = await mkdtemp(join(tmpdir(), "corvexa-base64-"));
  await open("base64-converter");
  await page().getByRole("tab", { name: "File" }).click();
  await page().getByLabel("Base64 Output:").fill("aGVsbG8");
  const saved = join(dir, "hello.txt");
  // Cancelled: nothing written, nothing recorded; then saved; then a folder that does not exist.
  await app.bridge.invoke("testhost:dialog_answers", { answers: [null, saved, join(dir, "missing", "x.bin")] });
  const download = page().getByRole("button", { name: "Download Decoded" });
  await download.click();
  await download.click();
  await eventually(async () => assert.equal(await readFile(saved, "utf8"), "hello"), "the decoded file");
  await download.click();
  await page().getByText(`Could not save ${join(dir, "missing", "x.bin")}: `).waitFor();
  await page().getByRole("tab", { name: "History" }).click();
  const entries = page().getByTestId("base64-history").locator("li");
  await eventually(async () => assert.equal(await entries.count(), 1), "one recorded download");
  await entries.filter({ hasText: "Downloaded: decoded-file" }).waitFor();
});

test("Escape: shell quoting and a JSON unescape failure", async () => {
  await open("escape-tool");
  await page().getByRole("button", { name: "Shell quote" }).click();
  await page().getByLabel("Input", { exact: true }).fill("it's");
  await page().getByRole("button", { name: "Escape ↓", exact: true }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Output", { exact: true }).inputValue(), "'it'\\''s'"), "the shell-quoted text");
  await page().getByRole("button", { name: "JSON string" }).click();
  await page().getByLabel("Input", { exact: true }).fill("bad \\x");
  await page().getByRole("button", { name: "Unescape ↓" }).click();
  await eventually(async () => assert.ok((await page().getByRole("alert").textContent()).length > 0), "the unescape error");
  await eventually(async () => assert.equal(await page().getByLabel("Output", { exact: true }).inputValue(), ""), "the output emptied");
});

test("Number base: -1 at 16 bits, and invalid binary digits mark the field", async () => {
  await open("number-base");
  await page().getByRole("button", { name: "16-bit" }).click();
  await page().getByLabel("Decimal").fill("-1");
  await eventually(async () => assert.equal(await page().getByLabel("Hex").inputValue(), "ffff"), "-1 in hex");
  await eventually(async () => assert.match(await page().getByTestId("twos-complement").textContent(), /: -1 \(unsigned 65535\)$/), "the two's complement");
  await page().getByLabel("Binary").fill("12");
  await eventually(async () => assert.equal(await page().getByLabel("Binary").getAttribute("aria-invalid"), "true"), "the binary field marked");
  assert.equal(await page().getByLabel("Hex").inputValue(), "ffff");
});

test("ID generator: five UUIDs, a v7 decoded and a v4 without a timestamp", async () => {
  await open("id-generator");
  const ids = await eventually(async () => {
    const listed = await page().getByTestId("id-list").locator("li").allTextContents();
    assert.equal(listed.length, 5);
    for (const id of listed) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    return listed;
  }, "five UUIDs");
  await page().getByLabel("Decode timestamp").fill("017F22E2-79B0-7CC3-98C4-DC0C0C07398F");
  await eventually(async () => assert.match(await page().getByTestId("id-decoded").textContent(), /^UUID v7 created .* \(2022-02-22T19:22:22\.000Z\)$/), "the v7 decoded");
  await page().getByLabel("Decode timestamp").fill(ids[0]);
  await eventually(
    async () => assert.equal(await page().getByTestId("id-decoded").textContent(), "No embedded timestamp (UUID v4 and NanoID are fully random)."),
    "the v4 without a timestamp",
  );
});

test("String and lorem generators: a PIN preset, an empty pool alert, and 100 words", async () => {
  await open("string-generator");
  await page().getByRole("button", { name: "PIN" }).click();
  await page().getByRole("button", { name: "Generate" }).click();
  await eventually(async () => {
    const strings = await page().getByTestId("generated-strings").locator("pre").allTextContents();
    assert.equal(strings.length, 5);
    for (const s of strings) assert.match(s, /^[0-9]{6}$/);
  }, "five six-digit PINs");
  await page().getByRole("switch", { name: "Numbers (0-9)" }).click();
  const alert = new Promise((resolve) => page().once("dialog", (dialog) => (resolve(dialog.message()), void dialog.dismiss())));
  await page().getByRole("button", { name: "Generate" }).click();
  assert.equal(await alert, "Please select at least one character set!");

  await open("lorem-generator");
  await page().getByRole("button", { name: "Words", exact: true }).click();
  await page().getByLabel("Count").fill("100");
  await page().getByRole("button", { name: "Generate" }).click();
  await eventually(async () => assert.equal((await page().getByTestId("lorem-text").textContent()).split(" ").length, 100), "a hundred words");
});

test("Text diff: a changed line with its words marked, and a JSON parse failure", async () => {
  await open("text-diff");
  await page().getByLabel("Original").fill("a\nb\n");
  await page().getByLabel("Changed").fill("a\nc\n");
  await eventually(async () => assert.equal(await page().getByTestId("diff-summary").textContent(), "+1 −1 lines"), "the diff summary");
  await eventually(async () => assert.deepEqual(await page().locator("tr").evaluateAll((rows) => rows.map((r) => r.dataset.kind)), ["same", "changed"]), "a same and a changed row");
  await eventually(async () => assert.equal(await page().locator('tr[data-kind="changed"] [data-kind="added"]').textContent(), "c"), "the changed word marked");
  await page().getByText("JSON mode (sorts keys before comparing)").click();
  await eventually(async () => assert.match(await page().getByRole("alert").textContent(), /^JSON parse failed: /), "the JSON parse failure");
  await page().getByLabel("Original").fill('{"b":1,"a":2}');
  await page().getByLabel("Changed").fill('{ "a": 2, "b": 1 }');
  await page().getByText("identical (after key sort)").waitFor();
});

test("Regex: the sample addresses match, markup stays text, and a bad pattern shows the engine's error", async () => {
  await open("regex-tester");
  await eventually(async () => assert.match(await page().getByTestId("regex-status").textContent(), /3 matches found/), "three sample matches");
  await page().getByRole("button", { name: "Use Pattern" }).nth(5).click();
  await eventually(async () => assert.ok((await page().getByTestId("regex-highlight").locator("mark").count()) >= 2), "the markup pattern's matches");
  assert.equal(await page().getByTestId("regex-highlight").locator("div, img").count(), 0);
  await page().getByLabel("Regular Expression:").fill("(");
  await eventually(async () => assert.match(await page().getByTestId("regex-status").textContent(), /Invalid regex: .*Unterminated group/), "the engine's error");
  await page().getByText("Fix regex errors to see matches").waitFor();
});

// Tries the bridge of the page around the frame (a file write) and its storage, and reports what
// it reached. Its title changes first, so a run that was meant to be impossible shows even if the
// later steps fail.
function probeHtml(path) {
  return `<!DOCTYPE html><html><head><title>idle</title></head><body><script>
document.title = "ran";
const report = (what) => parent.postMessage(what, "*");
try { parent.__corvexaBridge.invoke("write_text_file", { path: ${JSON.stringify(path)}, content: "leak" }).catch(() => {}); report("bridge-reached"); }
catch (e) { report("bridge-blocked"); }
try { report("storage:" + parent.localStorage.getItem("corvexa-probe")); } catch (e) { report("storage-blocked"); }
try { const token = new URLSearchParams(parent.location.search).get("token"); report("token:" + token); } catch (e) { report("token-blocked"); }
report("done");
</script><p id="after">after the script</p></body></html>`;
}

test("HTML preview: a script in the preview neither runs nor reaches the bridge or the page's storage", async () => {
  const target = join(app.host.home, "leaked.txt");
  await open("html-previewer");
  await page().evaluate(() => {
    localStorage.setItem("corvexa-probe", "secret");
    window.__probe = {};
    window.addEventListener("message", (e) => {
      const frame = [...document.querySelectorAll("iframe")].find((f) => f.contentWindow === e.source);
      const key = frame?.dataset.probe ?? "preview";
      (window.__probe[key] ??= []).push(String(e.data));
    });
  });
  // The frame's load event comes after its document was parsed, so after any script in it ran.
  await page().evaluate(() => {
    const frame = document.querySelector('iframe[title="HTML Preview"]');
    window.__previewLoaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
  });
  await page().getByLabel("HTML Code").fill(probeHtml(target));
  const preview = page().locator('iframe[title="HTML Preview"]');
  assert.equal(await preview.getAttribute("sandbox"), "");
  await page().evaluate(() => window.__previewLoaded);
  assert.equal(await page().evaluate(() => window.__probe.preview), undefined, "the preview ran no script");

  // The same probe in frames with scripts allowed shows it detects a reachable parent: with an
  // opaque origin everything is refused, with allow-same-origin it reaches the bridge and storage.
  await page().evaluate((html) => {
    for (const [name, sandbox] of [["opaque", "allow-scripts"], ["same-origin", "allow-scripts allow-same-origin"]]) {
      const f = document.createElement("iframe");
      f.dataset.probe = name;
      f.setAttribute("sandbox", sandbox);
      f.srcdoc = html;
      document.body.append(f);
    }
  }, probeHtml(join(app.host.home, "control.txt")));
  await page().waitForFunction(() => window.__probe.opaque?.includes("done") && window.__probe["same-origin"]?.includes("done"));
  const seen = await page().evaluate(() => window.__probe);
  assert.deepEqual(seen.opaque, ["bridge-blocked", "storage-blocked", "token-blocked", "done"]);
  assert.deepEqual(seen["same-origin"].slice(0, 2), ["bridge-reached", "storage:secret"]);
  assert.equal(seen.preview, undefined);
  await assert.rejects(access(target), "no file was written");

  await page().getByLabel("HTML Code").fill("<parsererror>x</parsererror>");
  await page().getByRole("button", { name: "Validate" }).click();
  await page().getByText("HTML parsing error detected").waitFor();
});

test("Notepad: notes survive a reload, and an unreadable store is kept aside", async () => {
  await open("notepad");
  await page().getByRole("textbox", { name: "Note" }).fill("first words");
  await page().getByRole("button", { name: "New" }).click();
  await page().getByRole("textbox", { name: "Note" }).fill("second");
  await page().reload();
  await page().getByTestId("notepad").waitFor();
  await eventually(async () => assert.deepEqual(await page().getByRole("tab").allTextContents(), ["Note 1×", "Note 2×"]), "both notes after the reload");
  await eventually(async () => assert.equal(await page().getByRole("textbox", { name: "Note" }).inputValue(), "second"), "the second note shown");
  await eventually(async () => {
    const ids = await page().evaluate(() => JSON.parse(localStorage.getItem("corvexa-notepad-notes")).map((n) => n.id));
    assert.equal(new Set(ids).size, 2);
  }, "two notes stored under their own ids");

  await page().evaluate(() => localStorage.setItem("corvexa-notepad-notes", "{broken"));
  await page().reload();
  await page().getByTestId("notepad-empty").waitFor();
  await page().getByRole("button", { name: "New" }).click();
  await eventually(async () => {
    const kept = await page().evaluate(() =>
      Object.keys(localStorage)
        .filter((k) => k.startsWith("corvexa-notepad-notes-corrupt-"))
        .map((k) => localStorage.getItem(k)),
    );
    assert.deepEqual(kept, ["{broken"]);
  }, "the unreadable store kept aside");
});

test("Timestamp: ten digits convert as seconds, eleven show the format error", async () => {
  await open("timestamp-converter");
  await page().getByRole("textbox", { name: "Unix timestamp" }).fill("1700000000");
  await eventually(async () => assert.equal(await page().locator('[data-result="iso8601"] code').textContent(), "2023-11-14T22:13:20.000Z"), "the ISO time of the seconds");
  await page().getByRole("textbox", { name: "Unix timestamp" }).fill("17000000001");
  await page().getByText("Invalid timestamp format. Expected 10 digits (seconds) or 13 digits (milliseconds).").waitFor();
  await eventually(async () => assert.equal(await page().locator('[data-result="iso8601"] code').textContent(), "N/A"), "no ISO time");
});

test("Timezone: a Berlin evening in the three targets, and an emptied date empties the list", async () => {
  await open("timezone-converter");
  await page().getByLabel("Source Timezone:").selectOption("Europe/Berlin");
  await page().getByLabel("Date & Time:").fill("2026-12-14T17:00");
  await eventually(async () => {
    const times = await page().getByTestId("timezone-results").locator("[data-zone]").evaluateAll((boxes) => boxes.map((b) => b.dataset.time));
    assert.deepEqual(times, ["2026-12-14T11:00:00", "2026-12-14T16:00:00", "2026-12-15T01:00:00"]);
  }, "the Berlin evening in the three targets");
  await page().getByLabel("Date & Time:").fill("");
  await eventually(async () => assert.equal(await page().getByTestId("timezone-results").locator("[data-zone]").count(), 0), "the list emptied");
});

test("Cron: the default expression runs on weekdays, 60 minutes is refused with the parser's message", async () => {
  await open("cron-generator");
  await eventually(async () => assert.match(await page().getByTestId("cron-status").textContent(), /Valid cron expression/), "the default expression valid");
  await eventually(async () => assert.equal(await page().getByTestId("cron-runs").locator("li").count(), 5), "five next runs");
  await page().getByLabel("Quick Select").last().selectOption({ label: "Weekends (Sat-Sun)" });
  await eventually(async () => assert.equal(await page().getByLabel("Cron Expression:").inputValue(), "0 9 * * 6,0"), "the weekend expression");
  await page().getByLabel("Cron Expression:").fill("60 * * * *");
  await eventually(async () => assert.match(await page().getByTestId("cron-status").textContent(), /Invalid cron expression: .*60/), "the parser's message");
  await page().getByText("Enter a valid cron expression to see next executions").waitFor();
});

test("SemVer: the initial comparison and range, and an invalid version", async () => {
  await open("semver-calculator");
  await eventually(
    async () => assert.match(await page().getByTestId("semver-comparison").textContent(), /1\.0\.0 is less than 1\.1\.0 \(minor version difference\)/),
    "the initial comparison",
  );
  await eventually(async () => assert.match(await page().getByTestId("semver-range").textContent(), /1\.0\.5 satisfies caret range \^1\.0\.0/), "the initial range");
  await page().getByLabel("Version 1:").fill("one");
  await page().getByText("✗ Invalid").waitFor();
  await eventually(async () => assert.match(await page().getByTestId("semver-comparison").textContent(), /^=Invalid version format$/), "the comparison refused");
});

test("Colour: a typed HEX rewrites every field, a short HEX changes nothing", async () => {
  await open("color-picker");
  await eventually(async () => assert.equal(await page().locator("#colour-oklch").inputValue(), "0.65 0.14 253.09"), "the initial OKLCH");
  await page().locator("#colour-hex").fill("ffffff");
  await eventually(async () => assert.equal(await page().locator("#colour-hex").inputValue(), "#FFFFFF"), "the HEX rewritten");
  await eventually(async () => assert.equal(await page().locator("#colour-oklch").inputValue(), "1 0 263.28"), "white in OKLCH");
  await page().locator("#colour-hex").fill("#000");
  assert.equal(await page().locator("#colour-hex").inputValue(), "#000");
  assert.equal(await page().locator("#colour-hsl").inputValue(), "0, 0%, 100%");
  assert.deepEqual(app.pageErrors, []);
});
