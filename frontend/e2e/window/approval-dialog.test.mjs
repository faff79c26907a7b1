// The approval dialog in the real window: an outside agent's change waits for the user, and the
// dialog says how long it has waited and, for a caller whose initialize named Gemini CLI, that a
// call the user stopped there should be denied (that client never says so).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { Agent, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startWindow, eventually } from "./harness.mjs";

let app;
let folder;
before(async () => {
  app = await startWindow();
  folder = await mkdtemp(join(tmpdir(), "corvexa-window-approval-"));
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

/** Posts JSON-RPC messages one after another on one kept connection; each resolves to its reply. */
function oneConnection(endpoint) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const post = (message) =>
    new Promise((resolve, reject) => {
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
        },
      );
      request.on("error", reject);
      request.end(body);
    });
  return { post, close: () => agent.destroy() };
}

const text = (testid) =>
  app.session.execute(`return document.querySelector(arguments[0])?.innerText ?? null`, [`[data-testid="${testid}"]`]);

test("the dialog counts the wait and tells the user to deny a call stopped in Gemini CLI", async () => {
  let status = (await app.invoke("mcp_status")).ok;
  if (!status.running) {
    await app.invoke("mcp_set_settings", { settings: { enabled: true } });
    status = (await app.invoke("mcp_status")).ok;
  }
  const endpoint = JSON.parse(await readFile(status.endpointFile, "utf8"));
  const gemini = oneConnection(endpoint);
  await gemini.post({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "gemini-cli-mcp-client", version: "0.0.1" } },
  });
  const answer = gemini.post({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "project_register", arguments: { path: folder } } });
  const note = "Gemini CLI does not tell Corvexa when a call is interrupted: if you stopped this call in Gemini CLI, deny it.";
  await eventually(async () => assert.equal(await text("approval-note"), note), "the note about Gemini CLI");
  await eventually(async () => assert.match((await text("approval-waited")) ?? "", /^[1-9]\d* s$/), "the wait counted in seconds");
  await app.session.click(await app.button("Deny"));
  const result = (await answer).result;
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /^The user denied this request in Corvexa \(project_register\)\./);
  await eventually(async () => assert.equal(await text("approval-dialog"), null), "the dialog gone");
  gemini.close();
});
