// The data and DevOps pages in a real browser against the test host (the home page and palette check
// of text-pages.test.mjs lists them too): the YAML validator and converter, the Dockerfile validator,
// both CI generators and the jq playground's JSONPath mode, each with its main path and its error
// display.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";

let app;
let dir;
// Commands the page sent, by name, so a test can tell that a path in the page called none.
const calls = [];
before(async () => {
  app = await startApp();
  dir = await mkdtemp(join(tmpdir(), "corvexa-data-"));
  await app.page.setViewportSize({ width: 1280, height: 900 });
  app.page.on("request", (request) => {
    if (!request.url().includes("/__bridge/invoke")) return;
    const header = request.headers()["x-bridge-cmd"];
    calls.push(header ?? JSON.parse(request.postData() ?? "{}").cmd);
  });
});
after(() => app?.close());

const page = () => app.page;
const clipboardText = async () => (await app.invoke("clipboard|read_text")).ok;
const waitForClipboard = (expected) => eventually(async () => assert.equal(await clipboardText(), expected), "the clipboard's text");
async function open(id) {
  await app.goto("/" + id);
  await page().getByTestId(id).waitFor();
}
const textOf = (testId) => page().getByTestId(testId).textContent();

test("YAML validator: the sample parses, a tab shows the parser's message, Copy JSON copies", async () => {
  await open("yaml-validator");
  await page().getByText("Valid YAML", { exact: true }).waitFor();
  await eventually(async () => assert.match(await textOf("yaml-json"), /"password": "pqzmvb"/), "the sample as JSON");
  await page().getByRole("button", { name: "Copy JSON" }).click();
  await waitForClipboard(await textOf("yaml-json"));
  await page().getByLabel("YAML Input").fill("app:\n\tname: x");
  await page().getByText("Invalid YAML", { exact: true }).waitFor();
  await eventually(async () => assert.match(await textOf("yaml-error"), /tab/i), "the parser's message about the tab");
  await page().getByRole("button", { name: "Copy JSON" }).waitFor({ state: "detached" });
  // Loading the sample does not validate it; the next press does.
  await page().getByRole("button", { name: "Load Sample" }).click();
  await page().getByText("Invalid YAML", { exact: true }).waitFor();
  await page().getByRole("button", { name: "Validate" }).click();
  await page().getByText("Valid YAML", { exact: true }).waitFor();
  await page().getByRole("button", { name: "Clear" }).click();
  await page().getByText("Enter YAML content to see validation results").waitFor();
  assert.deepEqual(app.pageErrors, []);
});

test("YAML converter: YAML to minified JSON, JSON to YAML, and a JSON parse failure", async () => {
  await open("yaml-converter");
  await page().getByRole("button", { name: "Conversion Options" }).click();
  await page().getByLabel("JSON Indentation:").selectOption({ label: "Minified" });
  await page().getByRole("button", { name: "YAML → JSON" }).click();
  const output = page().getByLabel("Output", { exact: true });
  await eventually(async () => {
    const json = await output.inputValue();
    assert.match(json, /^\{"user":\{"name":"[^"]+","age":30,/);
    assert.equal(json.includes("\n"), false);
  }, "the YAML as minified JSON");
  await page().getByRole("button", { name: "JSON → YAML" }).click();
  await page().getByText("Error:").waitFor();
  await eventually(async () => assert.equal(await output.inputValue(), ""), "the output emptied");
  await page().getByRole("button", { name: "Load JSON Sample" }).click();
  await page().getByLabel("Sort YAML keys alphabetically").check({ force: true });
  await page().getByRole("button", { name: "JSON → YAML" }).click();
  await eventually(async () => assert.match(await output.inputValue(), /^user:\n {2}age: 30\n {2}email: /), "the JSON as YAML, keys sorted");
  await page().getByRole("button", { name: "Copy Output" }).click();
  await waitForClipboard(await output.inputValue());
  assert.deepEqual(app.pageErrors, []);
});

test("Dockerfile validator: the initial content's findings in order, then an empty file", async () => {
  await open("dockerfile-validator");
  await page().getByRole("button", { name: "Validate" }).click();
  const findings = page().getByTestId("finding");
  await findings.first().waitFor();
  await eventually(async () => {
    const rows = await findings.allTextContents();
    assert.equal(rows.length, 3);
    assert.match(rows[0], /Info.*Line 4.*DL3009.*Consider cleaning apt cache/);
    assert.match(rows[1], /Warning.*DL3002.*Consider adding USER instruction/);
    assert.match(rows[2], /Info.*DL3007.*Consider adding HEALTHCHECK/);
  }, "the three findings in order");
  await page().getByText("1 warnings").waitFor();
  await page().getByText("2 suggestions").waitFor();
  await page().getByRole("button", { name: "Clear" }).click();
  await page().getByText('Click "Validate" to check your Dockerfile').waitFor();
  await page().getByRole("button", { name: "Validate" }).click();
  await page().getByText("1 errors").waitFor();
  await eventually(
    async () => assert.match((await findings.allTextContents())[0], /Error.*DL3000.*Dockerfile must contain at least one FROM instruction/),
    "the missing FROM first",
  );
  assert.deepEqual(app.pageErrors, []);
});

test("GitHub Actions generator: a template generates, saves under main.yml, and a failed save shows its error", async () => {
  await open("github-actions");
  await page().getByText('Click "Generate YAML" to see the workflow file').waitFor();
  await page().getByLabel("Template").selectOption({ label: "Docker Build" });
  await page().getByLabel("Schedule (Cron)").check({ force: true });
  await page().getByRole("button", { name: "Generate YAML" }).click();
  const text = await eventually(async () => {
    const generated = await textOf("ci-output");
    assert.match(generated, /^name: Docker Build & Push\n\non:\n {2}push:\n/);
    assert.match(generated, / {2}schedule:\n {4}- cron: '0 0 \* \* 0' {2}# Weekly\n\njobs:\n {2}docker:\n/);
    return generated;
  }, "the Docker workflow with its schedule");
  const target = join(dir, "main.yml");
  await app.invoke("testhost:dialog_answers", { answers: [target, join(dir, "missing", "main.yml")] });
  await page().getByRole("button", { name: "Download" }).click();
  await eventually(async () => assert.equal(await readFile(target, "utf8"), text), "the workflow saved under main.yml");
  await page().getByRole("button", { name: "Download" }).click();
  await page().getByRole("alert").waitFor();
  await page().getByRole("button", { name: "Copy" }).click();
  await waitForClipboard(text);
  assert.deepEqual(app.pageErrors, []);
});

test("GitLab CI generator: stages and jobs edit, the output keeps a deleted stage", async () => {
  await open("gitlab-ci");
  await page().getByRole("button", { name: "Add Stage" }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Stage 4").inputValue(), "stage-4"), "the new stage");
  await page().getByRole("button", { name: "Delete stage build" }).click();
  await page().getByRole("button", { name: "Add Job" }).click();
  await page().getByRole("button", { name: "Generate YAML" }).click();
  await eventually(async () => {
    const text = await textOf("ci-output");
    assert.match(text, /^# CI\/CD Pipeline\n\nstages:\n {2}- test\n {2}- deploy\n {2}- stage-4\n\nvariables:\n {2}NODE_VERSION: "18"\n\n/);
    assert.match(text, /\nbuild:\n {2}stage: build\n/);
    assert.match(text, /\njob-2:\n {2}stage: test\n {2}image: node:18\n {2}script:\n {4}- echo 'Hello World'\n\n$/);
  }, "the pipeline with the edited stages and jobs");
  await page().getByRole("button", { name: "Clear All" }).click();
  await page().getByRole("button", { name: "Generate YAML" }).click();
  await eventually(
    async () => assert.equal(await textOf("ci-output"), '# CI/CD Pipeline\n\nstages:\n  - build\n\nvariables:\n  NODE_VERSION: "18"\n\n'),
    "the cleared pipeline",
  );
  assert.deepEqual(app.pageErrors, []);
});

test("jq playground: JSONPath mode answers in the page, and a broken document shows the parser's error", async () => {
  await open("jq-playground");
  const output = () => document.querySelector('[data-testid="jq-output"]')?.textContent;
  await page().waitForFunction((f) => new Function(`return (${f})()`)() === '"alice"\n"bob"\n"carol"', output.toString());
  await page().getByRole("button", { name: "JSONPath" }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Query").inputValue(), "$..name"), "the JSONPath sample query");
  const before = calls.filter((cmd) => cmd === "jq_eval").length;
  await page().getByRole("button", { name: "$.users[0:2]" }).click();
  await page().waitForFunction(() => document.querySelector('[data-testid="jq-output"]')?.textContent.includes('"name": "bob"'));
  await page().getByLabel("Input JSON").fill('{"users": [');
  await page().waitForFunction(() => document.querySelector('[data-testid="jq-output"]')?.textContent.startsWith("SyntaxError: "));
  assert.equal(calls.filter((cmd) => cmd === "jq_eval").length, before);
  await page().getByRole("button", { name: "jq", exact: true }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Query").inputValue(), ".users[].name"), "the jq sample query");
  assert.deepEqual(app.pageErrors, []);
});
