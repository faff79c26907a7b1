// Agent sessions reach the MCP server through the relay, configured the way each agent program is:
// a fake Claude reads the claude-mcp.json named by --mcp-config, a fake Codex reads the "-c"
// overrides as TOML and passes on only the variables they list. Each starts the relay from its own
// configuration and asks initialize, tools/list and whoami; whoami must name its own session.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, startApp } from "./harness.mjs";

const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "fake-mcp-agent.py");

let app;
let folder;
let project;

before(async () => {
  app = await startApp();
  await app.page.getByTestId("home-page").waitFor();
  folder = await mkdtemp(join(tmpdir(), "corvexa-mcp-agents-"));
  project = (await app.bridge.invoke("project_add", { path: folder })).ok;
  assert.ok(project?.id, "the project was added");
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// The agent writes its file in one step when it is done.
const seenBy = (mode) => eventually(async () => JSON.parse(await readFile(join(folder, `mcp-agent-${mode}.json`), "utf8")), `what the ${mode} agent saw`);

async function endpointCall(endpoint, body) {
  const res = await fetch(`http://127.0.0.1:${endpoint.port}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${endpoint.secret}` },
    body: JSON.stringify(body),
  });
  return res.json();
}

test("fake Claude and Codex sessions reach the server through the relay and whoami names their session", async () => {
  const tools = (await app.bridge.invoke("agent_tools_list")).ok;
  for (const id of ["claude", "codex"]) {
    const tool = tools.find((entry) => entry.id === id);
    const updated = await app.bridge.invoke("agent_tool_update", { tool: { ...tool, command: fakeAgent, args: [], enabled: true } });
    assert.ok(updated.ok, JSON.stringify(updated));
  }
  const status = (await app.invoke("mcp_status")).ok;
  assert.equal(status.running, true);
  const endpoint = JSON.parse(await readFile(status.endpointFile, "utf8"));
  const catalogue = (await endpointCall(endpoint, { jsonrpc: "2.0", id: 7, method: "tools/list" })).result;
  assert.ok(catalogue.tools.some((tool) => tool.name === "whoami"));

  for (const mode of ["claude", "codex"]) {
    const session = (await app.invoke("session_create", { projectId: project.id, kind: "agent", agentToolId: mode })).ok;
    assert.ok(session?.id, `the ${mode} session was created`);
    const seen = await seenBy(mode);
    assert.equal(seen.mode, mode);

    if (mode === "claude") {
      const config = join(dirname(status.endpointFile), "claude-mcp.json");
      assert.deepEqual(seen.args, ["--mcp-config", config]);
      assert.equal((await stat(config)).mode & 0o777, 0o600);
    } else {
      // Four overrides, each one TOML line; the agent's own TOML reader made `server` of them.
      assert.deepEqual(seen.args.filter((arg, i) => i % 2 === 0), ["-c", "-c", "-c", "-c"]);
      assert.deepEqual(seen.server.env_vars, ["CORVEXA_SESSION_TOKEN", "CORVEXA_SESSION_ID"]);
      assert.equal(seen.server.tool_timeout_sec, 600);
    }
    assert.deepEqual([seen.server.command, ...seen.server.args].slice(1), ["mcp", "--endpoint-file", status.endpointFile]);

    const [initialized, listed, called] = seen.replies;
    assert.equal(initialized.result.protocolVersion, "2025-06-18", JSON.stringify(initialized));
    assert.equal(initialized.result.serverInfo.name, "corvexa");
    assert.deepEqual(listed.result, catalogue, "the relay hands over the whole catalogue with its schemas");
    assert.notEqual(called.result.isError, true, JSON.stringify(called));
    const who = called.result.structuredContent;
    assert.equal(who.caller, "session");
    assert.equal(who.sessionId, session.id);
    assert.equal(who.projectId, project.id);
    assert.equal(who.agentToolId, mode);
    assert.equal(seen.relayExit, 0);
    await app.bridge.invoke("session_stop", { sessionId: session.id, force: true });
  }

  const audit = (await app.invoke("mcp_audit_log")).ok;
  const whoamiCalls = audit.filter((entry) => entry.tool === "whoami");
  assert.equal(whoamiCalls.length, 2);
  assert.ok(whoamiCalls.every((entry) => entry.ok && entry.caller.startsWith("session ")), JSON.stringify(whoamiCalls));
  assert.deepEqual(app.pageErrors, []);
});
