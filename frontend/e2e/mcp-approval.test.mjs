// engines: chromium; not webkitgtk: each step waits for the core's events on the test host's event stream, which a test of the real window cannot open (the approval dialog's open, focus, Escape and the page it leaves run in both engines in dialog-backdrops.test.mjs)
// The MCP endpoint of the running core: its status and endpoint file, and an outside agent's change
// that waits for the user's answer in the page's approval dialog.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { Agent, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { eventually, startApp } from "./harness.mjs";
import { assertRingsRoundDialog } from "./focus-ring.mjs";

let app;
let endpoint;
let folder;
// The project and command the outside agent's changes name: a change is put to the user only once
// its arguments hold and the command exists.
let target;
before(async () => {
  app = await startApp();
  await app.page.getByTestId("home-page").waitFor();
  // The approval dialog hears of a request only once it listens, which it starts doing after the
  // page has loaded: a request put before then never reaches it.
  await app.page.waitForFunction(() =>
    ["mcp-approval-request", "mcp-approval-resolved"].every((name) => window.__corvexaBridge?.listening(name)),
  );
  folder = await mkdtemp(join(tmpdir(), "corvexa-approval-"));
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  c1:\n    command: sleep 30\n");
  const project = (await app.bridge.invoke("project_add", { path: folder })).ok;
  await app.bridge.invoke("project_sync_corvexa", { projectId: project.id });
  const command = (await app.bridge.invoke("project_list")).ok.find((p) => p.id === project.id).commands[0];
  target = { projectId: project.id, commandId: command.id };
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

async function call(tool, headers = {}, args = target) {
  const res = await fetch(`http://127.0.0.1:${endpoint.port}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${endpoint.secret}`, ...headers },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: tool, arguments: args } }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).result;
}

test("the status names the running endpoint and the private endpoint file", async () => {
  const status = await app.invoke("mcp_status");
  assert.equal(status.ok.running, true, JSON.stringify(status));
  endpoint = JSON.parse(await readFile(status.ok.endpointFile, "utf8"));
  assert.deepEqual(Object.keys(endpoint), ["port", "secret", "pid", "version"]);
  assert.equal(endpoint.port, status.ok.port);
  assert.match(endpoint.secret, /^[0-9a-f]{64}$/);
  assert.ok(!JSON.stringify(status.ok).includes(endpoint.secret), "the status never shows the secret");
  assert.equal((await stat(status.ok.endpointFile)).mode & 0o777, 0o600);
  assert.equal((await stat(dirname(status.ok.endpointFile))).mode & 0o777, 0o700);
  assert.deepEqual(status.ok.relayCommand.slice(1), ["mcp", "--endpoint-file", status.ok.endpointFile]);
});

test("an outside agent's change waits for the dialog: nothing focused, Enter does nothing, Allow, Deny and Escape answer, an allowed key passes", async () => {
  const dialog = app.page.getByTestId("approval-dialog");
  const key = { "x-corvexa-client-key": "e2e-client-key-0123456789" };

  const requested = app.events.waitFor("mcp-approval-request", (p) => p.tool === "command_start");
  const allowed = call("command_start", key);
  const request = (await requested).payload;
  await dialog.waitFor();
  await eventually(async () => assert.ok((await dialog.innerText()).includes(`Start command ${target.commandId}`)), "the dialog naming the command");
  // The dialog itself holds the focus: a stray Enter presses nothing. A pressed button would have
  // started its answer within the key's own event and disabled both buttons.
  await eventually(() => app.page.evaluate(() => document.activeElement?.getAttribute("role") === "dialog"), "the dialog taking the focus");
  await app.page.keyboard.press("Enter");
  await eventually(async () => {
    assert.equal(await app.page.evaluate(() => document.activeElement?.getAttribute("role")), "dialog");
    assert.equal(await app.page.getByRole("button", { name: "Allow" }).isEnabled(), true);
    assert.equal(await app.page.getByRole("button", { name: "Deny" }).isEnabled(), true);
    assert.equal(await dialog.isVisible(), true);
  }, "the dialog still open and focused, both buttons enabled");
  await app.page.getByRole("button", { name: "Allow" }).click();
  const allowedResult = await allowed;
  await app.events.waitFor("mcp-approval-resolved", (p) => p.id === request.id);
  // Allowed: the call went on to the tool (no refusal text of the approval).
  assert.doesNotMatch(allowedResult.content[0].text, /denied|did not respond/);
  await dialog.waitFor({ state: "detached" });

  // The same client is not asked again.
  const before = app.events.list.filter((e) => e.name === "mcp-approval-request").length;
  await call("command_stop", key);
  assert.equal(app.events.list.filter((e) => e.name === "mcp-approval-request").length, before);

  // A client without a key is asked; Deny answers the deny text.
  const second = app.events.waitFor("mcp-approval-request", (p) => p.id !== request.id);
  const denied = call("command_remove");
  const secondRequest = (await second).payload;
  assert.equal(secondRequest.tool, "command_remove");
  await dialog.waitFor();
  await app.page.getByRole("button", { name: "Deny" }).click();
  const deniedResult = await denied;
  assert.equal(deniedResult.isError, true);
  assert.match(deniedResult.content[0].text, /^The user denied this request in Corvexa \(command_remove\)\./);
  await app.events.waitFor("mcp-approval-resolved", (p) => p.id === secondRequest.id);
  await dialog.waitFor({ state: "detached" });

  // A denial is not remembered: asked again, and Escape denies.
  const third = app.events.waitFor("mcp-approval-request", (p) => p.id !== request.id && p.id !== secondRequest.id);
  const escaped = call("command_remove");
  const thirdRequest = (await third).payload;
  await dialog.waitFor();
  await eventually(() => app.page.evaluate(() => document.activeElement?.getAttribute("role") === "dialog"), "the dialog taking the focus");
  await app.page.keyboard.press("Escape");
  const escapedResult = await escaped;
  assert.equal(escapedResult.isError, true);
  assert.match(escapedResult.content[0].text, /^The user denied this request in Corvexa \(command_remove\)\./);
  await app.events.waitFor("mcp-approval-resolved", (p) => p.id === thirdRequest.id);

  const audit = await app.invoke("mcp_audit_log");
  const tools = audit.ok.map((entry) => entry.tool);
  assert.deepEqual(tools, ["command_start", "command_stop", "command_remove", "command_remove"]);
  assert.equal(audit.ok[2].ok, false);
  assert.equal(audit.ok[3].ok, false);
  assert.equal(app.events.list.filter((e) => e.name === "mcp-approval-request").length, 3);
  assert.equal(app.events.list.filter((e) => e.name === "mcp-approval-resolved").length, 3);
});

test("every control of the approval dialog shows a focus ring as Tab reaches it", async () => {
  const dialog = app.page.getByTestId("approval-dialog");
  // A pointer press in the page first: the engine then draws no ring for focus moved by script on its own.
  await app.page.locator("main").click({ position: { x: 5, y: 5 } });
  const requested = app.events.waitFor("mcp-approval-request", (p) => p.tool === "command_remove" && !app.events.list.some((e) => e.name === "mcp-approval-resolved" && e.payload.id === p.id));
  const answered = call("command_remove");
  const request = (await requested).payload;
  await dialog.waitFor();
  await eventually(() => app.page.evaluate(() => document.activeElement?.getAttribute("role") === "dialog"), "the dialog taking the focus");
  const reached = await assertRingsRoundDialog(app.page, "the approval dialog");
  assert.deepEqual(["Allow", "Deny"].filter((name) => reached.some((control) => control.control === name)), ["Allow", "Deny"], JSON.stringify(reached));
  await app.page.getByRole("button", { name: "Deny" }).click();
  assert.equal((await answered).isError, true);
  await app.events.waitFor("mcp-approval-resolved", (p) => p.id === request.id);
  await dialog.waitFor({ state: "detached" });
});

/** The ids of every approval request heard so far. */
function requestIds() {
  return new Set(app.events.list.filter((e) => e.name === "mcp-approval-request").map((e) => e.payload.id));
}

/** A tools/call on a connection of its own, which `hangUp` closes before any answer. */
function callThenHangUp(tool, args = target) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 7, method: "tools/call", params: { name: tool, arguments: args } });
  const request = httpRequest({
    host: "127.0.0.1",
    port: endpoint.port,
    path: "/mcp",
    method: "POST",
    agent: false,
    headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), Authorization: `Bearer ${endpoint.secret}` },
  });
  request.on("error", () => {});
  request.end(body);
  return { hangUp: () => request.destroy() };
}

test("a request whose caller hangs up is withdrawn: the dialog closes, nothing is carried out, the audit says so", async () => {
  const dialog = app.page.getByTestId("approval-dialog");
  const earlier = requestIds();
  const requested = app.events.waitFor("mcp-approval-request", (p) => p.tool === "command_remove" && !earlier.has(p.id));
  const caller = callThenHangUp("command_remove");
  const request = (await requested).payload;
  await dialog.waitFor();
  await eventually(async () => assert.ok((await dialog.innerText()).includes(target.commandId)), "the dialog naming the command");
  caller.hangUp();
  await app.events.waitFor("mcp-approval-resolved", (p) => p.id === request.id);
  await dialog.waitFor({ state: "detached" });
  const commands = (await app.invoke("project_list")).ok.find((p) => p.id === target.projectId).commands;
  assert.ok(commands.some((c) => c.id === target.commandId), "the command is still there");
  await eventually(async () => {
    const last = (await app.invoke("mcp_audit_log")).ok.at(-1);
    assert.equal(last.tool, "command_remove");
    assert.equal(last.ok, false);
    assert.match(last.summary, /withdrawn: the agent's connection to Corvexa ended before the user answered/);
  }, "the audit naming the withdrawal");
});

test("a request put before the page listens is shown once it does", async () => {
  const dialog = app.page.getByTestId("approval-dialog");
  const earlier = requestIds();
  const requested = app.events.waitFor("mcp-approval-request", (p) => p.tool === "command_remove" && !earlier.has(p.id));
  const denied = call("command_remove");
  const request = (await requested).payload;
  // A new page: the request was put before it existed, so no event of it ever reaches this one.
  await app.page.reload();
  await app.page.getByTestId("home-page").waitFor();
  await dialog.waitFor();
  await eventually(async () => assert.ok((await dialog.innerText()).includes(target.commandId)), "the waiting request shown");
  await app.page.getByRole("button", { name: "Deny" }).click();
  const result = await denied;
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /^The user denied this request in Corvexa \(command_remove\)\./);
  await dialog.waitFor({ state: "detached" });
});

test("switching the server off stops it and withdraws the file; on starts a new one", async () => {
  const status = (await app.invoke("mcp_status")).ok;
  const off = await app.invoke("mcp_set_settings", { settings: { enabled: false } });
  assert.equal(off.ok.enabled, false, JSON.stringify(off));
  assert.equal((await app.invoke("mcp_status")).ok.running, false);
  await assert.rejects(stat(status.endpointFile));
  const on = await app.invoke("mcp_set_settings", { settings: {} });
  assert.equal(on.ok.enabled, true);
  const again = (await app.invoke("mcp_status")).ok;
  assert.equal(again.running, true);
  const next = JSON.parse(await readFile(again.endpointFile, "utf8"));
  assert.notEqual(next.secret, endpoint.secret);
});

test("the Agent Integration page switches the server, commits numbers and lists calls as they come", async () => {
  await app.goto("/settings/agent-integration");
  const page = app.page;
  const line = page.getByTestId("mcp-status-line");
  const port = (await app.invoke("mcp_status")).ok.port;
  await line.getByText(`Running on port ${port}`).waitFor();
  const relay = (await app.invoke("mcp_status")).ok.relayCommand.join(" ");
  await eventually(async () => assert.equal(await page.getByTestId("mcp-relay-command").innerText(), relay), "the relay command shown");
  const rows = page.getByTestId("mcp-activity").locator("tbody tr");
  const before = await eventually(async () => {
    const count = await rows.count();
    assert.ok(count >= 3, "the calls of the tests before are listed");
    assert.match(await rows.first().innerText(), /command_remove/);
    return count;
  }, "the earlier calls listed, the last first");

  // A call made now is listed first, as it happens.
  const current = JSON.parse(await readFile((await app.invoke("mcp_status")).ok.endpointFile, "utf8"));
  endpoint = current;
  await call("whoami", {}, {});
  await rows.nth(before).waitFor();
  await eventually(async () => {
    assert.match(await rows.first().innerText(), /whoami/);
    assert.match(await rows.first().locator("td").nth(3).innerText(), /^ok$/i);
  }, "the new call listed first, ok");

  const toggle = page.locator("#mcp-enabled");
  await eventually(async () => assert.equal(await toggle.getAttribute("aria-checked"), "true"), "the server switch on");
  await toggle.click();
  await line.getByText("Stopped").waitFor();
  await eventually(async () => {
    assert.equal((await app.invoke("mcp_status")).ok.running, false);
    assert.equal((await app.invoke("mcp_get_settings")).ok.enabled, false);
  }, "the server stopped and stored off");
  await toggle.click();
  await line.getByText(/^Running on port \d+$/).waitFor();
  await eventually(async () => assert.equal((await app.invoke("mcp_status")).ok.running, true), "the server running again");

  const total = page.locator("#mcp-max-total");
  await total.fill("");
  await total.press("Tab");
  await page.waitForFunction(() => document.querySelector("#mcp-max-total")?.value === "1");
  await eventually(async () => (await app.invoke("mcp_get_settings")).ok.maxConcurrentTotal === 1, "Max total stored as 1");
  const autoStop = page.locator("#mcp-auto-stop");
  await autoStop.fill("2.9");
  await autoStop.press("Enter");
  await page.waitForFunction(() => document.querySelector("#mcp-auto-stop")?.value === "2");
  await eventually(async () => (await app.invoke("mcp_get_settings")).ok.autoStopMinutes === 2, "Auto-stop stored as 2");
  assert.deepEqual(app.pageErrors, []);
  await app.invoke("mcp_set_settings", { settings: {} });
});

/** JSON-RPC messages posted one after another on one kept connection; each resolves to its reply (null when the connection is dropped). */
function oneConnection() {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const post = (message) =>
    new Promise((resolve) => {
      const body = JSON.stringify(message);
      const request = httpRequest(
        {
          host: "127.0.0.1",
          port: endpoint.port,
          path: "/mcp",
          method: "POST",
          agent,
          headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), Authorization: `Bearer ${endpoint.secret}` },
        },
        (response) => {
          let text = "";
          response.on("data", (chunk) => (text += chunk));
          response.on("end", () => resolve(text ? JSON.parse(text) : {}));
          response.on("error", () => resolve(null));
        },
      );
      request.on("error", () => resolve(null));
      request.end(body);
    });
  return { post, close: () => agent.destroy() };
}

test("a waiting request shows how long it has waited and, from Gemini CLI, that an interrupted call should be denied; turning the server off withdraws it and a later Allow applies nothing", async () => {
  endpoint = JSON.parse(await readFile((await app.invoke("mcp_status")).ok.endpointFile, "utf8"));
  const dialog = app.page.getByTestId("approval-dialog");
  const gemini = oneConnection();
  const init = await gemini.post({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "gemini-cli-mcp-client", version: "0.0.1" } },
  });
  assert.equal(init.result.serverInfo.name.length > 0, true);
  const earlier = requestIds();
  const requested = app.events.waitFor("mcp-approval-request", (p) => p.tool === "command_remove" && !earlier.has(p.id));
  const answer = gemini.post({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "command_remove", arguments: target } });
  const request = (await requested).payload;
  await dialog.waitFor();
  const note = app.page.getByTestId("approval-note");
  await eventually(
    async () =>
      assert.equal(
        await note.innerText(),
        "Gemini CLI does not tell Corvexa when a call is interrupted: if you stopped this call in Gemini CLI, deny it.",
      ),
    "the note about Gemini CLI",
  );
  const waited = app.page.getByTestId("approval-waited");
  await eventually(async () => assert.match(await waited.innerText(), /^[1-9]\d* s$/), "the wait counted in seconds");

  const off = await app.invoke("mcp_set_settings", { settings: { enabled: false } });
  assert.equal(off.ok.enabled, false, JSON.stringify(off));
  await app.events.waitFor("mcp-approval-resolved", (p) => p.id === request.id);
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual((await app.invoke("mcp_approval_pending")).ok, []);
  await app.invoke("mcp_approval_respond", { id: request.id, allow: true });
  const withdrawn =
    "The request was withdrawn: Corvexa's MCP server was turned off or restarted before the user answered (command_remove). Retry once it runs again.";
  const answered = await answer;
  assert.equal(answered?.result?.content?.[0]?.text, withdrawn, `the agent is told why before its connection goes: ${JSON.stringify(answered)}`);
  assert.equal(answered.result.isError, true);
  gemini.close();
  const commands = (await app.invoke("project_list")).ok.find((p) => p.id === target.projectId).commands;
  assert.ok(commands.some((c) => c.id === target.commandId), "the command is still there");
  await eventually(async () => {
    const last = (await app.invoke("mcp_audit_log")).ok.at(-1);
    assert.equal(last.tool, "command_remove");
    assert.equal(last.ok, false);
    assert.match(last.summary, /withdrawn: Corvexa's MCP server was turned off or restarted before the user answered/);
    assert.doesNotMatch(last.summary, /connection to Corvexa ended/);
  }, "the audit naming the server turned off, not the agent's connection");
  await app.invoke("mcp_set_settings", { settings: {} });
  endpoint = JSON.parse(await readFile((await app.invoke("mcp_status")).ok.endpointFile, "utf8"));
});
