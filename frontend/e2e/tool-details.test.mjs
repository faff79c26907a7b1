// Details of pages that only show in a real browser against the core: received JSON keeps its numbers
// as sent (the webhook server, the REST tester, the webhook generator), the cURL command's lines, the
// skill description counter in characters, and the agent integration page asking for everything at once.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, freePort, startApp } from "./harness.mjs";

const run = promisify(execFile);
// An ID past what a JavaScript number holds: a round trip through one shows 12345678901234567000.
const BIG = "12345678901234567890";
const BIG_JSON = `{"id":${BIG},"ratio":0.1000}`;
const BIG_SHOWN = `{\n  "id": ${BIG},\n  "ratio": 0.1000\n}`;

let app;
let home;
let peer;
let peerPort;
const page = () => app.page;

before(async () => {
  home = await mkdtemp(join(tmpdir(), "corvexa-details-home-"));
  await mkdir(join(home, ".claude", "skills", "counted"), { recursive: true });
  await writeFile(join(home, ".claude", "skills", "counted", "SKILL.md"), "---\nname: counted\ndescription: Short\n---\nBody.\n");
  app = await startApp({ home });
  await page().setViewportSize({ width: 1280, height: 900 });
  peer = createServer((request, response) => {
    const common = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
    if (request.method === "OPTIONS") return response.writeHead(204, common).end();
    response.writeHead(200, { ...common, "Content-Type": "application/json" }).end(BIG_JSON);
  });
  await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
  peerPort = peer.address().port;
});

after(async () => {
  await app?.invoke("stop_http_server").catch(() => undefined);
  peer?.close();
  await app?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

async function open(path, id) {
  await app.goto(path);
  await page().getByTestId(id).waitFor();
}

test("received JSON keeps every number as sent: the webhook server's request, the REST tester's response, the generator's Format", async () => {
  await open("/webhook-server", "webhook-server");
  const port = await freePort();
  await page().getByLabel("Server Port:").fill(String(port));
  await page().getByRole("button", { name: "Start Server" }).click();
  await page().getByText("🟢 Server Running").waitFor();
  await run("curl", ["-s", "-H", "Content-Type: application/json", "--data-binary", BIG_JSON, `http://127.0.0.1:${port}/hook`]);
  const detail = page().getByTestId("webhook-detail");
  await eventually(async () => assert.equal(await detail.getByTestId("webhook-body").textContent(), BIG_SHOWN), "the request body with its ID");
  await page().getByRole("button", { name: "Stop Server" }).click();
  await page().getByRole("button", { name: "Start Server" }).waitFor();

  await open("/rest-api-tester", "rest-api-tester");
  await page().getByLabel("URL").fill(`http://127.0.0.1:${peerPort}/item`);
  await page().getByRole("button", { name: "Send", exact: true }).click();
  await eventually(async () => assert.equal(await page().getByTestId("rest-body").textContent(), BIG_SHOWN), "the response body with its ID");

  await open("/webhook-generator", "webhook-generator");
  const payload = page().locator("#webhook-payload");
  await payload.fill(BIG_JSON);
  await page().getByRole("button", { name: "Format" }).click();
  await eventually(async () => assert.equal(await payload.inputValue(), BIG_SHOWN), "the formatted payload with its ID");
  await page().getByRole("button", { name: /Minify/ }).click();
  await eventually(async () => assert.equal(await payload.inputValue(), BIG_JSON), "the minified payload with its ID");
  assert.deepEqual(app.pageErrors, []);
});

test("the cURL command breaks its lines before options, and keeps the address on the line of the time limit", async () => {
  await open("/curl-generator", "curl-generator");
  await page().getByRole("tab", { name: "Options" }).click();
  await page().getByLabel("Timeout (seconds):").fill("45");
  await page().getByRole("button", { name: "Generate cURL" }).click();
  const blocks = page().getByTestId("curl-output").locator("pre");
  const expected = [
    "curl \\",
    "  -H 'Content-Type: application/json' \\",
    "  -H 'Accept: application/json' \\",
    "  --max-time 45 'https://api.example.com/endpoint'",
  ].join("\n");
  await eventually(async () => assert.equal(await blocks.nth(1).textContent(), expected), "the multi-line command");
  assert.equal(await blocks.nth(0).textContent(), expected.replaceAll(" \\\n  ", " "));
});

test("the description counter counts characters: 1024 emoji stay within the limit", async () => {
  await app.goto(`/skills/${encodeURIComponent(":counted")}`);
  await page().getByTestId("skill-page").waitFor();
  await page().getByRole("tab", { name: "Edit" }).click();
  await page().getByRole("textbox", { name: "Description", exact: true }).fill("🚀".repeat(1024));
  const counter = page().getByText("1024/1024 · with when_to_use 1024/1536", { exact: true });
  await counter.waitFor();
  assert.doesNotMatch(await counter.getAttribute("class"), /text-red-500/);
  await page().getByRole("textbox", { name: "Description", exact: true }).fill("🚀".repeat(1025));
  await eventually(async () => assert.match(await page().getByText("1025/1024 · with when_to_use 1025/1536").getAttribute("class"), /text-red-500/), "the counter over the limit in red");
});

test("the agent integration page sends its four requests at once, none waiting for the settings", async () => {
  const asked = [];
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page().route("**/__bridge/invoke", async (route) => {
    const cmd = route.request().postDataJSON()?.cmd;
    // The shell's approval dialog asks for the requests already waiting when it starts listening;
    // that call is the dialog's, not the page's.
    if (typeof cmd === "string" && cmd.startsWith("mcp_") && cmd !== "mcp_approval_pending") asked.push(cmd);
    if (cmd === "mcp_get_settings") await held;
    await route.continue();
  });
  try {
    await app.goto("/settings/agent-integration");
    await eventually(
      () => assert.deepEqual([...asked].sort(), ["mcp_audit_log", "mcp_get_settings", "mcp_integrations_status", "mcp_status"]),
      "all four requests while the settings' answer is held back",
    );
  } finally {
    release();
  }
  await page().getByTestId("agent-cli-integrations").waitFor();
  await page().getByTestId("integration-claude").waitFor();
  assert.equal(asked.filter((cmd) => cmd === "mcp_integrations_status").length, 1);
  await page().unroute("**/__bridge/invoke");
});
