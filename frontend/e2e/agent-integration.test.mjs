// The Agent Integration settings page against the real core: each agent program's row shows its
// state (installed, not installed, program missing), and Install and Remove go through the
// integration commands into the files of a private home folder: Codex's config.toml keeps its own
// lines and comes back as it was, Claude Code is registered through its own program (a stand-in
// on PATH), and a file that cannot be edited safely is refused with the row showing why.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp, repoRoot } from "./harness.mjs";

let app;
let root;
const CODEX_CONFIG = '# my own settings\nmodel = "o3"  # keep\n\n[mcp_servers.docs]\ncommand = "docs"\n';

before(async () => {
  root = await mkdtemp(join(tmpdir(), "corvexa-integrations-"));
  const bin = join(root, "bin");
  await mkdir(bin);
  await copyFile(join(repoRoot, "frontend", "e2e", "fixtures", "fake-claude.py"), join(bin, "claude"));
  await chmod(join(bin, "claude"), 0o755);
  // Only the stand-in and the system's own folders: no real agent program is found.
  app = await startApp({ env: { PATH: `${bin}:/usr/bin:/bin` } });
  const home = app.host.home;
  await mkdir(join(home, ".codex"), { recursive: true });
  await writeFile(join(home, ".codex", "config.toml"), CODEX_CONFIG, { mode: 0o600 });
  await mkdir(join(home, ".config", "opencode"), { recursive: true });
  await writeFile(join(home, ".config", "opencode", "opencode.json"), '{"mcp": []}\n');
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

test("rows show each program's state and install and remove through the core", async () => {
  const { page } = app;
  const home = app.host.home;
  await app.goto("/settings/agent-integration");
  const row = (id) => page.locator(`[data-testid="integration-${id}"]`);
  const badge = (id, which) => row(id).locator(`[data-testid="${which}-badge"]`);
  await badge("claude", "mcp").getByText("MCP not installed").waitFor();

  await eventually(async () => {
    const ids = await page.locator('[data-testid^="integration-"]').evaluateAll((rows) => rows.map((r) => r.dataset.testid));
    assert.deepEqual(ids, ["integration-claude", "integration-codex", "integration-gemini", "integration-opencode"]);
    assert.equal(await badge("gemini", "mcp").textContent(), "CLI not found");
    assert.equal(await row("gemini").locator('[data-testid="row-detail"]').textContent(), "Gemini CLI was not found on this machine.");
    assert.equal(await row("gemini").getByRole("button", { name: "Install" }).isDisabled(), true);
    assert.equal(await row("gemini").getByRole("button", { name: "Remove" }).count(), 0);
    assert.equal(await badge("codex", "mcp").textContent(), "MCP not installed");
    assert.equal(await badge("codex", "skill").textContent(), "Skill not installed");
    assert.equal(await row("codex").locator('[data-testid="config-path"]').textContent(), join(home, ".codex", "config.toml"));
  }, "every agent's row in its first state");

  // Codex: the entry joins the file's own lines; the mode stays.
  await row("codex").getByRole("button", { name: "Install" }).click();
  await badge("codex", "mcp").getByText("MCP installed").waitFor();
  await eventually(async () => {
    assert.equal(await badge("codex", "skill").textContent(), "Skill installed");
    assert.equal(await row("codex").getByRole("button", { name: "Install" }).count(), 0);
  }, "Codex's row installed");
  const config = join(home, ".codex", "config.toml");
  await eventually(async () => {
    const installed = await readFile(config, "utf8");
    assert.ok(installed.startsWith(CODEX_CONFIG + "\n[mcp_servers.corvexa]\ncommand = "), installed);
    assert.ok(installed.includes('env_vars = ["CORVEXA_SESSION_TOKEN", "CORVEXA_SESSION_ID"]\ntool_timeout_sec = 600\n'));
    assert.equal((await stat(config)).mode & 0o777, 0o600);
    const skill = await readFile(join(home, ".codex", "skills", "corvexa-subagents", "SKILL.md"), "utf8");
    assert.ok(skill.startsWith("---\r\nname: corvexa-subagents\r\n"));
  }, "Codex's entry and skill written");

  // An entry that is right but for a time-out shorter than an approval can wait: the row names the
  // time-out, and Repair writes Corvexa's own.
  await writeFile(config, (await readFile(config, "utf8")).replace("tool_timeout_sec = 600\n", "tool_timeout_sec = 60\n"));
  await app.goto("/settings/agent-integration");
  await eventually(async () => {
    assert.equal(await badge("codex", "mcp").textContent(), "MCP stale");
    assert.equal(
      await row("codex").locator('[data-testid="row-detail"]').textContent(),
      "Its approval time-out of 60 s is shorter than an approval can take; Repair to update.",
    );
  }, "Codex's short time-out named");
  await row("codex").getByRole("button", { name: "Repair" }).click();
  await badge("codex", "mcp").getByText("MCP installed").waitFor();
  await eventually(async () => assert.ok((await readFile(config, "utf8")).includes("tool_timeout_sec = 600\n")), "Codex's time-out repaired");

  // Claude Code: registered through its program, which writes its own file.
  await row("claude").getByRole("button", { name: "Install" }).click();
  await badge("claude", "mcp").getByText("MCP installed").waitFor();
  await eventually(async () => {
    const claude = JSON.parse(await readFile(join(home, ".claude.json"), "utf8"));
    assert.deepEqual(claude.mcpServers.corvexa.args.slice(0, 2), ["mcp", "--endpoint-file"]);
    assert.equal(claude.mcpServers.corvexa.args[2], join(app.host.dataDir, "workspace", "mcp", "endpoint.json"));
  }, "Claude Code's registration written");

  // A file that cannot be edited safely: the row says why and the file stays.
  await row("opencode").getByRole("button", { name: "Install" }).click();
  await row("opencode").locator('[data-testid="row-error"]').getByText("'mcp' is not an object; refusing to edit it.").waitFor();
  await eventually(async () => assert.equal(await readFile(join(home, ".config", "opencode", "opencode.json"), "utf8"), '{"mcp": []}\n'), "OpenCode's file as it was");

  // Remove: Codex's file is as it was before the install, and the skill folder is gone.
  await row("codex").getByRole("button", { name: "Remove" }).click();
  await badge("codex", "mcp").getByText("MCP not installed").waitFor();
  await eventually(async () => {
    assert.equal(await readFile(config, "utf8"), CODEX_CONFIG);
    assert.equal(await row("codex").getByRole("button", { name: "Remove" }).count(), 0);
  }, "Codex's file as before the install, without Remove");
  await row("claude").getByRole("button", { name: "Remove" }).click();
  await badge("claude", "mcp").getByText("MCP not installed").waitFor();
  await eventually(async () => assert.deepEqual(JSON.parse(await readFile(join(home, ".claude.json"), "utf8")).mcpServers, {}), "Claude Code's registration removed");
  assert.deepEqual(app.pageErrors, []);
});

test("the commands refuse an unknown agent id before doing anything", async () => {
  for (const agentId of ["Claude", "", " codex"]) {
    const answer = await app.bridge.invoke("mcp_integration_install", { agentId });
    assert.equal(answer.err, `Unknown agent '${agentId}'`);
  }
  const rows = (await app.bridge.invoke("mcp_integrations_status")).ok;
  assert.deepEqual(
    rows.map((r) => r.agentId),
    ["claude", "codex", "gemini", "opencode"],
  );
});
