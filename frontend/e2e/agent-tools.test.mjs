// Agent tools as a new user meets them, against the real core under the test host: the project
// page's Agent Tools panel lists the four built-in tools probed on a PATH that holds a working
// "claude" and a broken "codex" (gemini and opencode are nowhere), and a custom tool added there
// is stored, probed and listed by the core.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";

let app;
let root;
before(async () => {
  root = await mkdtemp(join(tmpdir(), "corvexa-agent-tools-"));
  const bin = join(root, "bin");
  await mkdir(bin);
  await mkdir(join(root, "project"));
  const tool = async (name, body) => {
    await writeFile(join(bin, name), `#!/bin/sh\n${body}\n`);
    await chmod(join(bin, name), 0o755);
  };
  await tool("claude", 'echo "2.0.1 (Claude Code)"');
  await tool("codex", "echo 'codex: cannot start' >&2; exit 2");
  await tool("my-agent", 'echo "my-agent 0.3"');
  app = await startApp({ path: "/projects", env: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` } });
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

test("the Agent Tools panel shows the built-ins with their probes and adds a custom tool", async () => {
  const { page } = app;
  const project = (await app.bridge.invoke("project_add", { path: join(root, "project") })).ok;
  assert.ok(project, "the project was added");
  await app.goto(`/projects/${project.id}`);
  await page.locator('[data-testid="project-header"]').waitFor();

  await page.getByRole("button", { name: "⋯ Actions" }).click();
  await page.getByRole("menuitem", { name: "Agent Tools…" }).click();
  const panel = page.getByRole("region", { name: "Agent Tools" });
  await panel.waitFor();

  const row = (id) => panel.locator(`[data-agent-tool="${id}"]`);
  await row("claude").getByText("Ready", { exact: true }).waitFor();
  await row("claude").getByText("2.0.1 (Claude Code)").waitFor();
  await row("codex").getByText("Broken", { exact: true }).waitFor();
  await row("gemini").getByText("Missing", { exact: true }).waitFor();
  await row("opencode").getByText("Missing", { exact: true }).waitFor();
  await eventually(async () => {
    const names = await panel.locator("[data-agent-tool]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-agent-tool")));
    assert.deepEqual(names, ["claude", "codex", "gemini", "opencode"]);
    assert.equal(await row("claude").getByRole("button", { name: /^Delete / }).count(), 0, "built-ins cannot be deleted");
  }, "the four built-ins, none deletable");

  await panel.getByLabel("Custom agent", { exact: true }).fill("  My Agent ");
  await panel.getByLabel("Custom agent command").fill("my-agent");
  await panel.getByLabel("Custom agent arguments").fill("  --fast   -q ");
  await panel.getByRole("button", { name: "Add", exact: true }).click();
  const custom = panel.locator("[data-agent-tool]").nth(4);
  await custom.getByText("my-agent 0.3").waitFor();
  await custom.getByText("Ready", { exact: true }).waitFor();

  await eventually(async () => {
    const stored = (await app.bridge.invoke("agent_tools_list")).ok;
    assert.equal(stored.length, 5);
    assert.deepEqual(
      { name: stored[4].name, command: stored[4].command, args: stored[4].args, enabled: stored[4].enabled, builtin: stored[4].builtin },
      { name: "My Agent", command: "my-agent", args: ["--fast", "-q"], enabled: true, builtin: false },
    );
  }, "the custom tool stored");

  await custom.getByRole("button", { name: "Delete My Agent" }).click();
  await panel.locator("[data-agent-tool]").nth(4).waitFor({ state: "detached" });
  await eventually(async () => assert.equal((await app.bridge.invoke("agent_tools_list")).ok.length, 4), "the custom tool deleted in the core");
  assert.deepEqual(app.pageErrors, []);
});
