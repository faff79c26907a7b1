// engines: chromium webkitgtk
// Faults of the tool pages as a user meets them, in both engines (see driver.mjs): a QR code
// that no longer matches its text cannot be saved, generated CI files parse back to what was typed,
// the tool pages keep their inputs while "Auto-save work in progress" is on (never a secret in
// storage), the default tool opens at start, and an error never stands beside a result it made stale.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { load } from "js-yaml";
import { openFromPalette, openPalette } from "./harness.mjs";
import { eventually, startDriver } from "./driver.mjs";

let app;
before(async () => {
  app = await startDriver();
  await app.setViewportSize({ width: 1280, height: 900 });
});
after(() => app?.close());

const page = () => app.page;
const open = async (id) => {
  await app.goto(`/${id}`);
  await page().getByTestId(id).waitFor();
};
// The JSON and hash pages carry no test id: each is known by its main field.
const openLabelled = async (path, label) => {
  await app.goto(`/${path}`);
  await page().getByLabel(label, { exact: true }).waitFor();
};
const paletteTo = async (name, label) => {
  await (await openPalette(page())).fill(name);
  await page().keyboard.press("Enter");
  await page().getByLabel(label, { exact: true }).waitFor();
};
const enabled = (name) => page().getByRole("button", { name, exact: true }).isEnabled();
const stored = () => page().evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));

test("QR code: after 'too big' the previous code stays, marked, and cannot be saved or copied", async () => {
  await open("qr-code");
  await page().getByLabel("Text").fill("short text");
  await page().getByAltText("QR code").waitFor();
  await eventually(async () => assert.equal(await enabled("Save PNG"), true), "Save PNG enabled for the current text");
  await page().getByLabel("Text").fill("x".repeat(8000));
  await page().getByText("The amount of data is too big to be stored in a QR Code").waitFor();
  await eventually(async () => {
    assert.equal(await page().getByAltText("QR code").isVisible(), true, "the previous image stays");
    assert.equal(await page().getByTestId("qr-stale").isVisible(), true, "marked as not the current text's");
    for (const name of ["Save PNG", "Save SVG", "Copy SVG"]) assert.equal(await enabled(name), false, name);
  }, "the stale code shown but not offered");
  await page().getByLabel("Text").fill("fits again");
  await eventually(async () => {
    for (const name of ["Save PNG", "Save SVG", "Copy SVG"]) assert.equal(await enabled(name), true, name);
    assert.equal(await page().getByTestId("qr-stale").count(), 0);
  }, "the buttons back once the text fits");
});

test("CI generators: a name with a colon gives a file that parses to that name", async () => {
  await open("github-actions");
  await page().getByLabel("Workflow Name:").fill("Tour CI: build & test");
  await page().getByRole("button", { name: "Generate YAML" }).click();
  const workflow = await eventually(async () => load(await page().getByTestId("ci-output").textContent()), "the workflow parsed");
  assert.equal(workflow.name, "Tour CI: build & test");
  assert.equal(workflow.jobs.build["runs-on"], "ubuntu-latest");

  await open("gitlab-ci");
  await page().getByPlaceholder("Job name").first().fill("deploy: prod");
  await page().getByRole("button", { name: "Generate YAML" }).click();
  const pipeline = await eventually(async () => load(await page().getByTestId("ci-output").textContent()), "the pipeline parsed");
  assert.ok(pipeline["deploy: prod"], "the job keeps its name");
});

test("auto-save: inputs come back on return and after a reload, secrets only for the session, nothing when off", async () => {
  const typed = '{"kept": "across pages"}';
  await openLabelled("json-formatter", "Input JSON");
  const input = () => page().getByLabel("Input JSON");
  await input().fill(typed);
  await openFromPalette(page(), "base64-converter", "Base64");
  await paletteTo("JSON Formatter", "Input JSON");
  await eventually(async () => assert.equal(await input().inputValue(), typed), "the input back on return");
  await openLabelled("json-formatter", "Input JSON");
  await eventually(async () => assert.equal(await input().inputValue(), typed), "the input back after a reload");

  await openLabelled("hash-generator", "Text");
  const secret = "hmac-key-not-for-disk";
  await page().getByRole("textbox", { name: "Text", exact: true }).fill("message");
  await page().getByLabel("HMAC key").fill(secret);
  await openFromPalette(page(), "regex-tester", "Regex Tester");
  await paletteTo("Hash Generator", "Text");
  await eventually(async () => assert.equal(await page().getByLabel("HMAC key").inputValue(), secret), "the key kept for the session");
  // The text to hash is where passwords are pasted: kept for the session, never stored.
  await eventually(async () => assert.equal(await page().getByRole("textbox", { name: "Text", exact: true }).inputValue(), "message"), "the text kept for the session");
  assert.doesNotMatch(await stored(), new RegExp(secret));
  assert.doesNotMatch(await stored(), /message/);
  await openLabelled("hash-generator", "Text");
  await eventually(async () => assert.equal(await page().getByRole("textbox", { name: "Text", exact: true }).inputValue(), ""), "no text after a reload");
  // The key's field shows once there is a text to hash.
  await page().getByRole("textbox", { name: "Text", exact: true }).fill("again");
  await eventually(async () => assert.equal(await page().getByLabel("HMAC key").inputValue(), ""), "no key after a reload");

  await app.goto("/settings/general");
  await page().getByLabel("Auto-save work in progress").uncheck({ force: true });
  await openLabelled("json-formatter", "Input JSON");
  await eventually(async () => assert.equal(await input().inputValue(), ""), "an empty page with auto-save off");
  assert.doesNotMatch(await stored(), /across pages/);
  await app.goto("/settings/general");
  await page().getByLabel("Auto-save work in progress").check({ force: true });
});

// What each page keeps: a document on disk (it comes back after a reload), anything that can hold a
// credential for the session only (it comes back on return, and never reaches storage).
test("auto-save: typed work comes back on every page, and no credential is stored", async () => {
  const cases = [
    ["markdown-viewer", () => page().getByLabel("Markdown Input"), "# Notes typed by-hand-markdown", "disk", "by-hand-markdown"],
    ["yaml-validator", () => page().getByLabel("YAML Input"), "typed: by-hand-yaml", "disk", "by-hand-yaml"],
    ["number-base", () => page().getByLabel("Decimal", { exact: true }), "48879", "disk", "48879"],
    ["timestamp-converter", () => page().getByRole("textbox", { name: "Unix timestamp", exact: true }), "1234567890", "disk", "1234567890"],
    ["jwt-debugger", () => page().getByLabel("Token", { exact: true }), "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqd3Qtbm90LWZvci1kaXNrIn0.c2ln", "session", "eyJzdWIiOiJqd3Qtbm90LWZvci1kaXNrIn0"],
    ["rest-api-tester", () => page().getByLabel("URL", { exact: true }), "https://user:pw@api.example.com/items?access_token=rest-not-for-disk", "session", "rest-not-for-disk"],
    ["webhook-generator", () => page().locator("#webhook-url"), "https://hooks.example.com/services/T0/B0/hook-not-for-disk", "session", "hook-not-for-disk"],
    ["certificate-inspector", () => page().locator("#certificate-pem"), "-----BEGIN PRIVATE KEY-----\nMIIpem-not-for-disk\n-----END PRIVATE KEY-----", "session", "pem-not-for-disk"],
    ["hash-generator", () => page().getByRole("textbox", { name: "Text", exact: true }), "hash-not-for-disk", "session", "hash-not-for-disk"],
    ["base64-converter", () => page().getByLabel("Input Text:"), "user:base64-not-for-disk", "session", "base64-not-for-disk"],
  ];
  for (const [path, field, typed] of cases) {
    await app.goto(`/${path}`);
    await field().waitFor();
    await field().fill(typed);
    // Away through the sidebar and back.
    await page().getByTestId("sidebar").getByRole("link", { name: "Home" }).click();
    await page().getByTestId("home-page").waitFor();
    await page().goBack();
    await eventually(async () => assert.equal(await field().inputValue(), typed), `${path}: the text back on return`);
  }
  for (const [path, field, typed, where, mark] of cases) {
    if (where === "disk") await eventually(async () => assert.ok((await stored()).includes(mark)), `${path}: the text stored`);
    else assert.ok(!(await stored()).includes(mark), `${path}: a credential in storage`);
    await app.goto(`/${path}`);
    await field().waitFor();
    if (where === "disk") await eventually(async () => assert.equal(await field().inputValue(), typed), `${path}: the text back after a reload`);
    else assert.notEqual(await field().inputValue(), typed, `${path}: a credential back after a reload`);
  }
});

test("the default tool opens at start", async () => {
  await app.goto("/settings/general");
  await page().evaluate(() => {
    const settings = JSON.parse(localStorage.getItem("corvexa-settings") ?? "{}");
    localStorage.setItem("corvexa-settings", JSON.stringify({ ...settings, defaultTool: "regex-tester" }));
  });
  await app.goto("/");
  await eventually(async () => assert.equal(await page().getByTestId("regex-tester").isVisible(), true), "the default tool at start");
  await page().evaluate(() => {
    const settings = JSON.parse(localStorage.getItem("corvexa-settings") ?? "{}");
    delete settings.defaultTool;
    localStorage.setItem("corvexa-settings", JSON.stringify(settings));
  });
});

test("VLSM: 'Not enough space' takes the earlier subnets away", async () => {
  await open("ip-calculator");
  await page().getByRole("tab", { name: "VLSM Calculator" }).click();
  await page().getByLabel("Host Requirements (comma-separated):").fill("100,50,25,10");
  await page().getByRole("button", { name: "Calculate VLSM" }).click();
  await eventually(async () => assert.match(await page().getByTestId("vlsm-results").textContent(), /192\.168\.0\.224\/28/), "the subnets");
  await page().getByLabel("Host Requirements (comma-separated):").fill("300");
  await page().getByRole("button", { name: "Calculate VLSM" }).click();
  await page().getByText("Not enough space for 300 hosts").waitFor();
  await eventually(async () => assert.equal(await page().getByText("192.168.0.224/28").count(), 0), "no stale subnet under the error");
});

test("cURL: a query row typed into the blank row counts at once", async () => {
  await open("curl-generator");
  await page().getByPlaceholder("Parameter name").first().fill("page");
  await page().getByPlaceholder("Parameter value").first().fill("2");
  await page().getByRole("button", { name: "Generate cURL" }).click();
  await eventually(async () => assert.match(await page().getByTestId("curl-output").textContent(), /\?page=2/), "the typed query in the command");
  await page().getByRole("checkbox", { name: "Use row 1" }).first().uncheck({ force: true });
  await page().getByRole("button", { name: "Generate cURL" }).click();
  await eventually(async () => assert.doesNotMatch(await page().getByTestId("curl-output").textContent(), /\?page=2/), "an unticked row left out");
});

test("jq playground: a query at work is shown as working and its old result marked", async () => {
  await open("jq-playground");
  await eventually(async () => assert.match(await page().getByTestId("jq-output").textContent(), /alice/), "the sample's result");
  await page().getByLabel("Query").fill("[range(0; 3000000)] | length");
  await eventually(async () => {
    assert.equal(await page().getByTestId("jq-output").getAttribute("aria-busy"), "true");
    assert.equal(await page().getByRole("status").filter({ hasText: "Evaluating…" }).isVisible(), true);
  }, "the page shows it is working");
  await eventually(async () => assert.equal(await page().getByTestId("jq-output").textContent(), "3000000"), "the new result", { timeoutMs: 120000 });
  assert.equal(await page().getByTestId("jq-output").getAttribute("aria-busy"), "false");
});

test("webhook server: a port out of range says the range", async () => {
  await open("webhook-server");
  await page().getByLabel("Server Port:").fill("70000");
  await page().getByRole("button", { name: /Start Server/ }).click();
  await eventually(async () => assert.match(await page().getByText(/Failed to start server/).textContent(), /between 1 and 65535/), "the range in the error");
});
