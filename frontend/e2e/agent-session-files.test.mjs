// A running agent session followed through the agent program's own files: a stand-in Claude Code
// writes its session file, the test changes it and the transcript as the real program would, and
// the sidebar's row shows the title and state those files report.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, copyFile, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp, repoRoot } from "./harness.mjs";

let app;
let root;
before(async () => {
  root = await mkdtemp(join(tmpdir(), "corvexa-session-files-"));
  const bin = join(root, "bin");
  await mkdir(bin);
  await mkdir(join(root, "project"));
  await copyFile(join(repoRoot, "frontend", "e2e", "fixtures", "fake-claude-session.sh"), join(bin, "claude"));
  await chmod(join(bin, "claude"), 0o755);
  app = await startApp({ path: "/projects", env: { PATH: `${bin}:/usr/bin:/bin` } });
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

// The folder name Claude Code gives a working folder under ~/.claude/projects.
const projectFolder = (cwd) => cwd.replace(/\/+$/, "").replace(/[^A-Za-z0-9]/g, "-");

test("the session file and transcript set the row's title and state", async () => {
  const { page } = app;
  const home = app.host.home;
  const project = (await app.bridge.invoke("project_add", { path: join(root, "project") })).ok;
  assert.ok(project, "the project was added");
  const session = (await app.bridge.invoke("session_create", { projectId: project.id, kind: "agent", agentToolId: "claude" })).ok;
  assert.ok(session, "the session was created");
  // Creating an agent session starts it.
  await app.goto(`/projects/${project.id}`);

  // The stand-in's own session file.
  const sessions = join(home, ".claude", "sessions");
  const file = await eventually(async () => (await readdir(sessions).catch(() => [])).find((n) => n.endsWith(".json")) ?? false, "the stand-in's session file");
  const record = JSON.parse(await readFile(join(sessions, file), "utf8"));

  const row = page.locator(`[data-attach-target="${session.id}"]`);
  const dot = row.locator("span[title]").last();
  await page.waitForFunction(
    (id) => document.querySelector(`[data-attach-target="${id}"] span[title]:last-child`)?.getAttribute("title")?.toLowerCase() === "working",
    session.id,
    { timeout: 60000 },
  );

  // The transcript names the conversation.
  const transcript = join(home, ".claude", "projects", projectFolder(record.cwd), "conv-e2e.jsonl");
  await mkdir(join(transcript, ".."), { recursive: true });
  await writeFile(transcript, '{"type":"user"}\n{"type":"ai-title","aiTitle":"Fix the login page"}\n');
  await row.getByText("Fix the login page").waitFor({ timeout: 60000 });

  // The turn ends: the session is done, under the same title.
  await writeFile(join(sessions, file), JSON.stringify({ ...record, status: "idle" }));
  await page.waitForFunction(
    (id) => document.querySelector(`[data-attach-target="${id}"] span[title]:last-child`)?.getAttribute("title")?.toLowerCase() === "done",
    session.id,
    { timeout: 60000 },
  );
  await eventually(async () => assert.equal(await row.getByText("Fix the login page").count(), 1), "the title kept when done");

  // The user names the session: the name wins over the transcript's title.
  await writeFile(join(sessions, file), JSON.stringify({ ...record, status: "busy", name: "Login redesign", nameSource: "user" }));
  await row.getByText("Login redesign").waitFor({ timeout: 60000 });
  await eventually(async () => assert.equal((await dot.getAttribute("title")).toLowerCase(), "working"), "the session working again");

  await app.bridge.invoke("session_stop", { sessionId: session.id, force: true });
});
