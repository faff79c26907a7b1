// engines: chromium webkitgtk
// Tool pages as their texts and shapes say, in both engines (see driver.mjs): the cURL
// command's address line, the shared code block and its copy button, the Markdown editor's height, the
// JWT debugger's key errors, the security-headers address, and a YAML document too large to check on
// the main thread.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SignJWT, exportSPKI, generateKeyPair } from "jose";
import { load } from "js-yaml";
import { openPalette } from "./harness.mjs";
import { eventually, startDriver } from "./driver.mjs";

let app;
before(async () => {
  app = await startDriver();
  await app.setViewportSize({ width: 1280, height: 860 });
});
after(() => app?.close());

const page = () => app.page;
const clipboardText = async () => (await app.invoke("clipboard|read_text")).ok;

// Opens a tool page and waits for its heading.
async function openTool(id) {
  await app.goto(`/${id}`);
  await page().locator("main h1").first().waitFor();
}

test("the cURL command puts an address on its own line only when it begins with http", async () => {
  await openTool("curl-generator");
  const multiLine = () => page().getByTestId("code-block").nth(1).textContent();
  for (const [url, last] of [
    ["localhost:8080/items", "  -H 'Accept: application/json' 'localhost:8080/items'"],
    ["https://api.example.com/items", "  'https://api.example.com/items'"],
  ]) {
    await page().getByLabel("URL:", { exact: true }).fill(url);
    await page().getByRole("button", { name: "Generate cURL" }).click();
    await eventually(async () => assert.equal((await multiLine()).split("\n").at(-1), last), `the last line for ${url}`);
  }
});

test("a code block has 16 px of padding, scrolls sideways, and its copy button says Copy to clipboard", async () => {
  await openTool("string-generator");
  await page().getByRole("button", { name: "Generate", exact: true }).click();
  const block = page().getByTestId("code-block").first();
  await block.waitFor();
  await eventually(async () => {
    const style = await block.evaluate((element) => {
      const s = getComputedStyle(element);
      return [s.paddingTop, s.paddingLeft, s.paddingBottom, s.overflowX, s.fontSize, s.whiteSpace, s.wordBreak];
    });
    assert.deepEqual(style, ["16px", "16px", "16px", "auto", "13px", "pre-wrap", "break-all"]);
  }, "the code block's box");
  const copy = page().getByTitle("Copy to clipboard").first();
  await eventually(async () => assert.equal(await copy.getAttribute("title"), "Copy to clipboard"), "the copy button's tooltip");
  const shown = (await block.textContent()).trim();
  await copy.click();
  await eventually(async () => assert.equal(await clipboardText(), shown), "the string on the clipboard");
  // 8 px from the block's top and right edges.
  await eventually(async () => {
    const [outer, button] = await Promise.all([block.boundingBox(), copy.boundingBox()]);
    assert.equal(Math.round(button.y - outer.y), 8);
    assert.equal(Math.round(outer.x + outer.width - (button.x + button.width)), 8);
  }, "the button in the top right corner");
});

test("the Markdown editor fills its card", async () => {
  await openTool("markdown-viewer");
  const editor = page().getByRole("textbox", { name: "Markdown Input" });
  await editor.waitFor();
  await eventually(async () => {
    const [area, card] = await editor.evaluate((element) => {
      let box = element.parentElement;
      while (box && !box.style.height) box = box.parentElement;
      return [element.getBoundingClientRect(), box.getBoundingClientRect()].map((r) => ({ top: r.top, bottom: r.bottom, height: r.height }));
    });
    assert.ok(card.height >= 300, `a card of its set height (${card.height})`);
    // Only the card's padding below the text area.
    assert.ok(card.bottom - area.bottom <= 32, `the text area reaches the card's foot (${area.bottom} of ${card.bottom})`);
    assert.ok(area.height >= card.height - 100, `the text area takes the card's height (${area.height} of ${card.height})`);
  }, "the editor filling its card");
});

test("the JWT debugger answers a malformed or mismatched public key with the library's texts", async () => {
  const ec = await generateKeyPair("ES256", { extractable: true });
  const rsa = await generateKeyPair("RS256", { extractable: true });
  const token = await new SignJWT({ sub: "e2e" }).setProtectedHeader({ alg: "ES256", typ: "JWT" }).sign(ec.privateKey);
  await openTool("jwt-debugger");
  await page().getByLabel("Token", { exact: true }).fill(token);
  const key = page().getByLabel("Public key");
  const verify = async (pem) => {
    await key.fill(pem);
    await page().getByRole("button", { name: "Verify", exact: true }).click();
  };
  const badge = () => page().getByText(/^(invalid — |signature valid)/);
  await verify(await exportSPKI(ec.publicKey));
  await eventually(async () => assert.equal(await badge().textContent(), "signature valid"), "the right key verifying");
  await verify("not a key");
  await eventually(async () => assert.equal(await badge().textContent(), 'invalid — "spki" must be SPKI formatted string'), "the malformed key's text");
  await verify(await exportSPKI(rsa.publicKey));
  await eventually(async () => {
    const text = await badge().textContent();
    assert.match(text, /^invalid — /);
    assert.doesNotMatch(text, /^invalid — (DataError|Error)?$/, "more than the error's kind");
  }, "the mismatched key's text");
});

test("the JWT debugger tells a damaged public key from one of another kind", async () => {
  const rsa = await generateKeyPair("RS256", { extractable: true });
  const ec = await generateKeyPair("ES256", { extractable: true });
  const token = await new SignJWT({ sub: "e2e" }).setProtectedHeader({ alg: "RS256", typ: "JWT" }).sign(rsa.privateKey);
  const pem = await exportSPKI(rsa.publicKey);
  const lines = pem.trim().split("\n");
  // The body cut short: its first half, then the end line.
  const cut = [...lines.slice(0, Math.ceil(lines.length / 2)), lines.at(-1)].join("\n");
  await openTool("jwt-debugger");
  await page().getByLabel("Token", { exact: true }).fill(token);
  const badge = () => page().getByText(/^(invalid — |signature valid)/);
  for (const [key, text] of [
    [pem, "signature valid"],
    [cut, "invalid — the public key cannot be used for RS256 (DataError)"],
    [await exportSPKI(ec.publicKey), "invalid — the public key is not a RS256 key (DataError)"],
  ]) {
    await page().getByLabel("Public key").fill(key);
    await page().getByRole("button", { name: "Verify", exact: true }).click();
    await eventually(async () => assert.equal(await badge().textContent(), text), text);
  }
});

test("the YAML converter keeps a 20-digit integer both ways", async () => {
  await openTool("yaml-converter");
  const input = page().getByLabel("Input", { exact: true });
  const output = page().getByLabel("Output", { exact: true });
  await input.fill("id: 12345678901234567890\n");
  await page().getByRole("button", { name: "YAML → JSON" }).click();
  await eventually(async () => assert.equal(await output.inputValue(), '{\n  "id": 12345678901234567890\n}'), "the JSON with the integer as written");
  await input.fill(await output.inputValue());
  await page().getByRole("button", { name: "JSON → YAML" }).click();
  await eventually(async () => assert.equal(await output.inputValue(), "id: 12345678901234567890\n"), "the YAML with the integer as written");
});

test("the GitHub Actions generator writes a job id GitHub takes and keeps the typed name", async () => {
  await openTool("github-actions");
  await page().getByLabel("Job name").first().fill(`it's "quoted":`);
  await page().getByRole("button", { name: "Generate YAML" }).click();
  const workflow = await eventually(async () => load(await page().getByTestId("ci-output").textContent()), "the workflow parsed");
  const [[id, job]] = Object.entries(workflow.jobs);
  assert.match(id, /^[A-Za-z_][A-Za-z0-9_-]*$/);
  assert.equal(job.name, `it's "quoted":`);
});

test("the cURL generator says when a Basic-auth user holds a colon", async () => {
  await openTool("curl-generator");
  await page().getByRole("tab", { name: "Authentication" }).click();
  await page().getByLabel("Authentication Type:").selectOption("basic");
  const user = page().getByLabel("Username:");
  const warning = page().getByText(/^A user name cannot hold ":"/);
  await user.fill("admin");
  await page().getByLabel("Password:").fill("pw");
  await user.fill("team:admin");
  await eventually(
    async () => assert.equal(await warning.textContent(), 'A user name cannot hold ":": the server would read the user "team" and the rest as part of the password'),
    "the warning beside the field",
  );
  await user.fill("admin");
  await eventually(async () => assert.equal(await warning.count(), 0), "no warning for a plain user");
});

test("the security headers page starts with its example address in the field", async () => {
  await openTool("security-headers");
  await eventually(async () => assert.equal(await page().getByLabel("Website URL").inputValue(), "https://example.com"), "the address");
});

test("a 2 MB YAML paste leaves the page answering, and the result comes with a bounded preview", async () => {
  await openTool("yaml-validator");
  let yaml = "";
  for (let i = 0; yaml.length < 2 * 1024 * 1024; i++) yaml += `item${i}:\n  name: "Service ${i}"\n  port: ${8000 + (i % 1000)}\n  tags: [alpha, beta, gamma]\n`;
  // Whether the page showed that it was checking, recorded as it happens: a document held outside
  // the box is checked in about a second, which may end before the palette below has its keys.
  await page().evaluate(() => {
    window.__yamlChecking = false;
    new MutationObserver(() => {
      if (document.querySelector('[data-testid="yaml-busy"]')) window.__yamlChecking = true;
    }).observe(document.body, { subtree: true, childList: true });
  });
  // Pasted: the whole text arrives in one input event (typing it through the keyboard would take minutes).
  await page().getByRole("textbox", { name: "YAML Input" }).evaluate((area, text) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, text);
    area.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));
  }, yaml);
  // While the document is being checked, another input of the page takes keys and shows them.
  const palette = await openPalette(page());
  await palette.pressSequentially("yaml v");
  await eventually(async () => {
    const seen = await page().evaluate(() => ({
      echo: document.querySelector('[data-testid="command-palette"] input')?.value,
      option: [...document.querySelectorAll('[data-testid="command-palette"] [cmdk-item]')].some((item) => item.textContent.includes("YAML Validator")),
      checking: window.__yamlChecking,
    }));
    assert.deepEqual(seen, { echo: "yaml v", option: true, checking: true });
  }, "the palette echoing its keys while the document is checked");
  await page().keyboard.press("Escape");
  const note = page().getByTestId("yaml-json-note");
  await eventually(async () => {
    assert.match(await note.textContent(), /^Showing the first [\d,]+ of [\d,]+ lines; Copy JSON copies all of it\.$/);
    assert.equal(await page().getByTestId("yaml-busy").count(), 0);
  }, "the result with its note");
  const shown = await page().getByTestId("yaml-json").textContent();
  assert.ok(shown.length <= 256 * 1024, `a bounded preview (${shown.length})`);
  assert.ok(shown.startsWith('{\n  "item0": {\n    "name": "Service 0",'), shown.slice(0, 80));
  assert.deepEqual(await app.pageErrors(), []);
});
