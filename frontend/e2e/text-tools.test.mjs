// The text tools through the test host: the digest, jq and file commands, and the hash, jq, JSON and
// Markdown pages, each with its main path and its error display.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";

let app;
let dir;
before(async () => {
  app = await startApp();
  dir = await mkdtemp(join(tmpdir(), "corvexa-text-"));
});
after(() => app?.close());

const page = () => app.page;
const clipboardText = async () => (await app.invoke("clipboard|read_text")).ok;
// The page writes the clipboard after the click returns; wait until it holds what it should.
const waitForClipboard = (expected) => eventually(async () => assert.equal(await clipboardText(), expected), "the clipboard's text");

async function openTool(id) {
  // Each test starts from the page's own initial inputs, not from what an earlier test left kept.
  await page().evaluate(() => {
    for (const key of Object.keys(localStorage)) if (key.startsWith("corvexa-page-state:")) localStorage.removeItem(key);
  }).catch(() => undefined);
  await app.goto(`/${id}`);
  await page().waitForFunction(() => Boolean(window.__corvexaBridge));
  await page().waitForSelector("main");
}

test("the text commands answer through the page", async () => {
  const abcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const file = join(dir, "abc.txt");
  await writeFile(file, "abc");
  const rows = [
    ["text_hashes", { text: "abc", algorithms: ["sha256", "crc32"] }, { ok: { hashes: { crc32: "352441c2", sha256: abcSha256 }, bytes: 3 } }],
    ["text_hashes", { text: "abc", algorithms: ["SHA1"] }, { err: "Unknown algorithm: SHA1" }],
    ["text_hmac", { text: "abc", key: "", algorithm: "sha384" }, { err: "HMAC supports sha1/sha256/sha512 (got sha384)" }],
    ["file_hashes", { path: file, algorithms: ["sha256"] }, { ok: { hashes: { sha256: abcSha256 }, bytes: 3 } }],
    ["file_hashes", { path: join(dir, "missing"), algorithms: ["md5"] }, { err: "No such file or directory (os error 2)" }],
    ["jq_eval", { program: ".a", input: '{"a":[1]}' }, { ok: ["[\n  1\n]"] }],
    ["jq_eval", { program: ".[", input: "{}" }, { err: "jq syntax error: 1 error(s) in the program" }],
    ["read_text_file", { path: file }, { ok: "abc" }],
    ["file_to_data_uri", { path: file }, { err: "Not a known image: The image format could not be determined" }],
    ["write_base64_file", { path: join(dir, "x.bin"), data: "data:image/png;base64," }, { err: "Decoded data is empty — nothing to write" }],
  ];
  for (const [cmd, args, expected] of rows) assert.deepEqual(await app.invoke(cmd, args), expected, cmd);
  assert.deepEqual(await app.invoke("write_text_file", { path: join(dir, "out.txt"), content: "saved" }), { ok: null });
  await eventually(async () => assert.equal(await readFile(join(dir, "out.txt"), "utf8"), "saved"), "the written file");
});

// A document larger than any small bridge limit: made in the page (about 100 MB, every other item
// active) and sent by the page's own transport, as the jq playground sends what the user pasted.
test("jq runs on a 100 MB document through the test host", async () => {
  await openTool("jq-playground");
  const answer = await page().evaluate(async () => {
    // Two items, one active and one not, repeated: a document made in moments, without a copy per item.
    const pair = '{"id":1,"name":"user 1","tags":["a","b","c"],"score":1.5,"active":true},' +
      '{"id":2,"name":"user 2","tags":["a","b","c"],"score":2.5,"active":false}';
    const pairs = Math.ceil(100_000_000 / (pair.length + 1));
    const input = `[${`${pair},`.repeat(pairs - 1)}${pair}]`;
    return window.__corvexaBridge.invoke("jq_eval", { program: "[(map(select(.active)) | length), length]", input }).then(
      (ok) => ({ ok, size: input.length, count: 2 * pairs }),
      (e) => ({ err: String(e) }),
    );
  });
  assert.equal(answer.err, undefined);
  assert.ok(answer.size > 100_000_000, `a document of ${answer.size} bytes`);
  assert.deepEqual(answer.ok, [`[\n  ${Math.ceil(answer.count / 2)},\n  ${answer.count}\n]`]);
});

test("a looping jq program fails on its own while other commands keep answering", async () => {
  let jqSettled = false;
  const looping = app.invoke("jq_eval", { program: "def f: f; f", input: "null" }).then((answer) => {
    jqSettled = true;
    return answer;
  });
  const hashes = await app.invoke("text_hashes", { text: "", algorithms: ["crc32"] });
  assert.deepEqual(hashes, { ok: { hashes: { crc32: "00000000" }, bytes: 0 } });
  assert.equal(jqSettled, false);
  const answer = await looping;
  assert.match(answer.err, /^jq error: evaluation timed out after \d+ s$/);
});

test("hash generator: live text digests, verify, HMAC, and files with their errors", async () => {
  await openTool("hash-generator");
  await page().getByLabel("Text").fill("abc");
  const sha256 = page().getByTestId("digest-sha256");
  await sha256.getByText("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad").waitFor();
  await page().getByText("3 bytes (UTF-8)").waitFor();
  await page().getByPlaceholder("Paste an expected checksum — matches highlight green").fill("  BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD ");
  await sha256.getByText("match", { exact: true }).waitFor();
  await sha256.getByTitle("Click to copy").click();
  await sha256.getByText("✓ copied").waitFor();
  await waitForClipboard("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  await page().getByPlaceholder("secret key").fill("key");
  await page().getByLabel("HMAC algorithm").selectOption("sha512");
  await page().getByTestId("hmac").getByText(/^[0-9a-f]{128}$/).waitFor();
  await page().getByLabel("Text").fill("");
  await page().getByTestId("text-hashes").waitFor({ state: "detached" });

  await page().getByRole("tab", { name: "Files" }).click();
  const good = join(dir, "abc.txt");
  await writeFile(good, "abc");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [[good, join(dir, "gone.bin"), good]] });
  await page().getByText("Drop any files here").click();
  await page().getByRole("button", { name: "Hash 2 files" }).click();
  const rows = page().getByTestId("hash-file");
  await rows.nth(1).getByText("No such file or directory (os error 2)").waitFor();
  await rows.nth(0).getByText("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad").waitFor();
  await page().getByText("checksum matches abc.txt").waitFor();
  // Batch rows: a frame that reads "…" (the page shows no thumbnails) and, once the run is over, a cross to remove the file.
  await rows.nth(0).getByText("…", { exact: true }).waitFor();
  await eventually(async () => assert.equal(await rows.nth(1).getByTitle("Remove").textContent(), "✕"), "the Remove cross of a row");
  await rows.nth(1).getByTitle("Remove").click();
  await eventually(async () => assert.equal(await rows.count(), 1), "the removed row gone");
  assert.deepEqual(app.pageErrors, []);
});

test("jq playground: the sample query, then a failing program", async () => {
  await openTool("jq-playground");
  const output = page().getByTestId("jq-output");
  await page().waitForFunction(() => document.querySelector('[data-testid="jq-output"]')?.textContent === '"alice"\n"bob"\n"carol"');
  await page().getByLabel("Query").fill(".users | map(.nme) | no_such");
  await page().waitForFunction(() => document.querySelector('[data-testid="jq-output"]')?.textContent === "jq compile error: 1 error(s) in the program");
  await eventually(async () => assert.match(await output.getAttribute("class"), /text-red-500/), "the error shown in red");
  await page().getByRole("button", { name: "{names: [.users[].name], count: .total}" }).click();
  await page().waitForFunction(() => document.querySelector('[data-testid="jq-output"]')?.textContent.includes('"count": 3'));
});

test("JSON formatter: format, copy, minify, and a parse error", async () => {
  await openTool("json-formatter");
  await page().getByLabel("Input JSON").fill('{"a":[1,2]}');
  await page().getByLabel("Indent Size:").selectOption("4");
  await page().getByRole("button", { name: "Format" }).click();
  const output = page().getByLabel("Formatted Output");
  await eventually(async () => assert.equal(await output.inputValue(), '{\n    "a": [\n        1,\n        2\n    ]\n}'), "the JSON formatted at four spaces");
  await page().getByText(/^\d+ characters • 6 lines$/).waitFor();
  await page().getByRole("button", { name: "Copy Output" }).click();
  await waitForClipboard('{\n    "a": [\n        1,\n        2\n    ]\n}');
  await page().getByRole("button", { name: "Minify" }).click();
  await eventually(async () => assert.equal(await output.inputValue(), '{"a":[1,2]}'), "the JSON minified");
  await page().getByLabel("Input JSON").fill('{"a":1,}');
  await page().getByRole("button", { name: "Format" }).click();
  await page().getByRole("alert").waitFor();
  await eventually(async () => assert.equal(await output.inputValue(), ""), "the output emptied");
  await eventually(async () => assert.ok((await page().getByRole("alert").textContent()).length > 0), "the parse error's text");
});

test("JSON formatter: a large document is formatted off the main thread, held, shown up to the area's limit on request and copied whole", async () => {
  const records = [];
  for (let i = 0, length = 0; length < 1_500_000; i++) {
    records.push(JSON.stringify({ id: i, name: `item ${i} "q" \\ é`, price: 7, tags: ["a", [], {}], owner: { roles: [i % 2 === 0], note: null } }));
    length += records.at(-1).length + 1;
  }
  const plain = `[${records.join(",")}]`;
  // 1e400 stays as written, where JSON.stringify would write null.
  const input = plain.replaceAll('"price":7', '"price":1e400');
  const expected = JSON.stringify(JSON.parse(plain), null, 2).replaceAll('"price": 7', '"price": 1e400');
  const limit = 2 * 1024 * 1024;
  const shown = expected.slice(0, expected.lastIndexOf("\n", limit));
  const lines = (text) => text.split("\n").length.toLocaleString("en-US");

  await openTool("json-formatter");
  await page().getByLabel("Input JSON").fill(input);
  await page().getByText(`${input.length} characters`, { exact: true }).waitFor();
  // Every text the progress line shows, recorded as it changes.
  await page().evaluate(() => {
    window.formatStatus = [];
    new MutationObserver(() => {
      const status = document.querySelector('[data-testid="format-progress"]');
      if (status && status.textContent !== window.formatStatus.at(-1)) window.formatStatus.push(status.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page().getByRole("button", { name: "Format", exact: true }).click();
  // An output this large is held outside its box, by its size and first lines, until asked for.
  const held = page().getByRole("group", { name: "Formatted Output" });
  await eventually(async () => {
    assert.equal(await held.getByTestId("held-document-size").textContent(), `Large document: ${expected.length.toLocaleString("en-US")} characters • ${lines(expected)} lines`);
    const head = await held.getByTestId("held-document-head").textContent();
    assert.ok(head.length > 0 && expected.startsWith(head), "the held output's first lines are the formatted text's");
    assert.equal(await held.getByTestId("held-document-note").textContent(), `Showing the first ${lines(head)} of ${lines(expected)} lines; Copy Output copies all of it.`);
  }, "the output held, with its size and first lines");
  await held.getByRole("button", { name: "Show as text" }).click();
  const output = page().getByRole("textbox", { name: "Formatted Output" });
  await eventually(async () => assert.equal(await output.inputValue(), shown), "the output's first whole lines shown");
  await page().getByText(`Showing the first ${lines(shown)} of ${lines(expected)} lines; Copy Output copies all of it.`).waitFor();
  await page().getByText(`${expected.length} characters • ${expected.split("\n").length} lines`).waitFor();
  await page().getByTestId("format-progress").waitFor({ state: "detached" });
  await eventually(async () => {
    const seen = await page().evaluate(() => window.formatStatus);
    assert.ok(seen.length > 0, "the progress line was shown");
    for (const text of seen) assert.match(text, /^Formatting… \d{1,3}%$/);
  }, "every progress text recorded");
  await page().getByRole("button", { name: "Copy Output" }).click();
  await waitForClipboard(expected);
  // A page holding megabytes is slow to leave: the next test starts from an empty one.
  await page().getByRole("button", { name: "Clear" }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Input JSON").inputValue(), ""), "the input cleared");
});

test("JSON formatter: numbers keep their text through format and minify", async () => {
  await openTool("json-formatter");
  await page().getByLabel("Input JSON").fill('{"big": 12345678901234567890, "huge": 1e400, "tenth": 0.1000}');
  await page().getByLabel("Indent Size:").selectOption("2");
  await page().getByRole("button", { name: "Format", exact: true }).click();
  const output = page().getByLabel("Formatted Output");
  await eventually(
    async () => assert.equal(await output.inputValue(), '{\n  "big": 12345678901234567890,\n  "huge": 1e400,\n  "tenth": 0.1000\n}'),
    "the numbers' text kept by format",
  );
  await page().getByRole("button", { name: "Minify", exact: true }).click();
  await eventually(async () => assert.equal(await output.inputValue(), '{"big":12345678901234567890,"huge":1e400,"tenth":0.1000}'), "the numbers' text kept by minify");
});

// Every entry of the corpus would run script, load a document or navigate if it reached the DOM.
const xssCorpus = [
  '<img src="x" onerror="window.__xss = 1">',
  '<iframe srcdoc="<script>parent.__xss = 1</script>"></iframe>',
  '<object data="data:text/html,<script>parent.__xss=1</script>"></object>',
  '<embed src="data:text/html,<script>parent.__xss=1</script>">',
  '<meta http-equiv="refresh" content="0;url=about:blank">',
  '<base href="https://example.invalid/">',
  '<form action="https://example.invalid"><button>go</button></form>',
  "<script>window.__xss = 1</script>",
  "[click](javascript:window.__xss=1)",
  '<svg onload="window.__xss = 1"></svg>',
  '<a href="#" onclick="window.__xss = 1">link</a>',
  '<details open ontoggle="window.__xss = 1"><summary>x</summary></details>',
  "<style>main{display:none}</style>",
];

test("Markdown viewer: renders, keeps its layout, and renders the XSS corpus inert", async () => {
  await openTool("markdown-viewer");
  const preview = page().getByTestId("markdown-preview");
  await preview.getByRole("heading", { name: "Welcome to Markdown Viewer" }).waitFor();
  await page().getByLabel("Markdown Input").fill(["# Corpus", ...xssCorpus].join("\n\n"));
  await preview.getByRole("heading", { name: "Corpus" }).waitFor();
  const html = await preview.innerHTML();
  for (const forbidden of [/<iframe/i, /<object/i, /<embed/i, /<meta/i, /<base/i, /<form/i, /<script/i, /<style/i, /\son[a-z]+=/i, /javascript:/i, /srcdoc/i]) {
    assert.doesNotMatch(html, forbidden);
  }
  await preview.getByText("link").click();
  assert.equal(await page().evaluate(() => window.__xss), undefined);
  assert.equal(await page().locator("main").isVisible(), true);

  await page().getByRole("tab", { name: "Rows" }).click();
  const handle = page().getByRole("separator", { name: "Resize preview" });
  await handle.focus();
  await page().keyboard.press("ArrowDown");
  await eventually(
    async () =>
      assert.deepEqual(JSON.parse(await page().evaluate(() => localStorage.getItem("corvexa-markdown-viewer-layout"))), {
        orientation: "rows",
        editorHeight: 600,
        previewHeight: 620,
      }),
    "the rows layout stored with the moved divider",
  );
  await page().getByLabel("Markdown Input").fill("");
  await eventually(async () => assert.equal((await preview.innerHTML()).trim(), ""), "the preview emptied");
  assert.deepEqual(app.pageErrors, []);
});

test("JWT debugger: the sample verifies, re-signs, and a broken token shows its error", async () => {
  await openTool("jwt-debugger");
  await page().getByTestId("claim-exp").getByText("valid", { exact: true }).waitFor();
  await page().getByPlaceholder("HMAC secret").fill("corvexa-sample-secret");
  await page().getByText("Secret is shorter than 32 bytes — weak for HS256.").waitFor();
  await page().getByRole("button", { name: "Verify" }).click();
  await page().getByText("signature valid", { exact: true }).waitFor();
  await page().getByLabel("Payload to sign").fill('{"sub":"edited"}');
  await page().getByRole("button", { name: "Re-sign with secret" }).click();
  await page().getByTestId("claim-sub").getByText('"edited"').waitFor();
  await page().getByRole("button", { name: "Verify" }).click();
  await page().getByText("signature valid", { exact: true }).waitFor();
  await page().getByLabel("Token").fill("only.two");
  await page().getByRole("alert").getByText("A JWT has three dot-separated parts (header.payload.signature).").waitFor();
  assert.deepEqual(app.pageErrors, []);
});
