// Sub-agents as the user meets them, against the real core under the test host: an agent session
// whose fake program spawns two sub-agents through the real MCP relay shows them nested under it
// in the sidebar and in the project table; the one that reported its result and ended shows its
// task, its result and its saved output on its page; "Clear finished sub-agents" removes it and
// leaves the one still working.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, repoRoot, startApp } from "./harness.mjs";

const relay = process.env.CORVEXA_BINARY ?? join(repoRoot, "build", "corvexa");

let app;
let root;
before(async () => {
  root = await mkdtemp(join(tmpdir(), "corvexa-subagents-"));
  await mkdir(join(root, "project"));
  app = await startApp({ path: "/projects" });
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

// One MCP call through the relay, with the session's own token from its environment; the reply
// goes to a file, and the relay's input stays open until it is there.
const callFunction = (endpoint) =>
  `call() { (printf '%s\\n' "$1"; while [ ! -s "$2" ]; do sleep 0.05; done) | '${relay}' mcp --endpoint-file '${endpoint}' > "$2"; }\n`;
const toolCall = (name, args) => JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } });

// A fake agent program. Like a real one it answers the page's version probe (which runs it with
// --version whenever the agent list is checked) without doing its work.
async function script(name, body) {
  const path = join(root, name);
  await writeFile(path, `#!/bin/sh\nif [ "$1" = --version ]; then echo "${name} 1.0"; exit 0; fi\n${body}`);
  await chmod(path, 0o755);
  return path;
}

async function addTool(name, command) {
  const tools = (await app.bridge.invoke("agent_tool_add", { name, command, args: [] })).ok;
  assert.ok(tools, `the tool ${name} was added`);
  return tools.find((t) => t.name === name).id;
}

test("a parent's sub-agents are nested, show their task and result, and finished ones are cleared", async () => {
  const { page } = app;
  const endpoint = join(app.host.dataDir, "workspace", "mcp", "endpoint.json");
  const call = callFunction(endpoint);
  const finisher = await addTool(
    "Finisher",
    await script(
      "finisher",
      `${call}call '${toolCall("report_result", { summary: "Ported 12 tests." })}' '${root}/report'\necho "all 12 tests pass"\n`,
    ),
  );
  const worker = await addTool("Worker", await script("worker", "echo working\nexec sleep 300\n"));
  const parentTool = await addTool(
    "Lead",
    await script(
      "lead",
      `${call}` +
        `call '${toolCall("spawn_subagent", { title: "Port hash tests", prompt: "Port the `hash` tests.", agent: finisher })}' '${root}/spawn1'\n` +
        `call '${toolCall("spawn_subagent", { title: "Write the docs", prompt: "Write the docs.", agent: worker })}' '${root}/spawn2'\n` +
        "echo lead ready\nexec sleep 300\n",
    ),
  );

  const project = (await app.bridge.invoke("project_add", { path: join(root, "project") })).ok;
  assert.ok(project, "the project was added");
  const parent = (await app.bridge.invoke("session_create", { projectId: project.id, kind: "agent", agentToolId: parentTool })).ok;
  assert.ok(parent, "the lead session started");
  await app.goto(`/projects/${project.id}`);

  // The sidebar: the lead heads a group of two, one of them done once it reported and ended.
  const tree = page.locator('[data-testid="workspace-tree"]');
  const toggle = tree.locator("[data-nav-toggle]", { hasText: "sub-agents" });
  await tree.locator("[data-nav-toggle]", { hasText: "2 sub-agents · 1 done" }).waitFor({ timeout: 60000 });
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  await tree.getByRole("link", { name: /Port hash tests/ }).waitFor();
  await tree.getByRole("link", { name: /Write the docs/ }).waitFor();

  // The project table marks them as sub-agents of the lead.
  const table = page.locator("table");
  await table.getByText("↳", { exact: false }).first().waitFor();
  await eventually(async () => assert.equal(await table.locator("text=↳").count(), 2), "both sub-agents marked in the table");

  // The finished one's page: its lead, its result, its task and what it printed.
  await tree.getByRole("link", { name: /Port hash tests/ }).click();
  const details = page.locator('[data-testid="subagent-details"]');
  await details.waitFor();
  await page.locator('[data-testid="subagent-parent"]').getByRole("link", { name: parent.name }).waitFor();
  await page.locator('[data-testid="subagent-result"]', { hasText: "Ported 12 tests." }).waitFor();
  await details.locator("summary", { hasText: "Task" }).click();
  await page.locator('[data-testid="subagent-task"]', { hasText: "Port the `hash` tests." }).waitFor();
  // What it printed takes the terminal's place, dimmed, with its state in the corner and no live terminal.
  const replay = page.locator('[data-testid="process-replay"]');
  await replay.getByText("Saved output", { exact: true }).waitFor();
  await replay.locator('[data-testid="subagent-output"]', { hasText: "all 12 tests pass" }).waitFor();
  await replay.locator('[data-testid="process-replay-state"]', { hasText: /^(Exited|Stopped)/ }).waitFor();
  await eventually(async () => {
    assert.equal(await page.locator(".xterm").count(), 0);
    assert.equal(await page.locator('[data-testid="process-cover"]').count(), 0);
  }, "no live terminal and no cover beneath the saved output");

  // Clearing the finished ones keeps the one still working.
  await tree.getByRole("link", { name: parent.name }).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Clear finished sub-agents" }).click();
  await tree.getByRole("link", { name: /Port hash tests/ }).waitFor({ state: "detached" });
  await tree.getByRole("link", { name: /Write the docs/ }).waitFor();
  await eventually(async () => {
    const sessions = (await app.bridge.invoke("session_list", { projectId: project.id })).ok;
    assert.deepEqual(sessions.map((s) => s.subagent?.title ?? s.name).sort(), [parent.name, "Write the docs"].sort());
  }, "the lead and the working sub-agent left in the core");
});
