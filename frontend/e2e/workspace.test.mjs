// Projects, commands and terminals as a new user meets them, against the real core under the test
// host: a shell in the terminal tool echoes what is typed and sees its new size; a project folder
// with a corvexa.yml shows its command untrusted, trusted it starts and prints live, a reopened
// view replays the trimmed buffer joined to the live output, and the command stops; a terminal
// session added from the project page echoes, follows the size, stops, starts and reruns after a
// crash, and removing the project stops its processes and drops its sessions.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";
import { waitForLines as waitFor } from "./terminal.mjs";

let app;
let folder;
before(async () => {
  app = await startApp({ path: "/terminal" });
  folder = await mkdtemp(join(tmpdir(), "corvexa-ws-project-"));
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const waitForLines = (predicate, what) => waitFor(app.page, predicate, what, { timeoutMs: 60000 });

// Resizes the window and waits until the shell in the terminal view reports the emulator's new size.
async function resizeAndCheckSize(viewport, who) {
  const { page } = app;
  const size = () =>
    page.evaluate(() => {
      const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
      return `${term.rows} ${term.cols}`;
    });
  const before = await size();
  await page.setViewportSize(viewport);
  await page.waitForFunction((old) => {
    const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
    return `${term.rows} ${term.cols}` !== old;
  }, before);
  const expected = await size();
  await page.keyboard.type("stty size\n");
  await waitForLines((lines) => lines.some((l) => l.trim() === expected), `${who} sees ${expected}`);
}

test("a shell in the terminal tool echoes what is typed and follows the window's size", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Start Shell" }).click();
  await page.getByRole("button", { name: "Kill Session" }).waitFor();
  await page.locator('[data-testid="terminal-view"]').click();
  await page.keyboard.type("echo hi-$((40+2))\n");
  await waitForLines((lines) => lines.some((l) => l.trim() === "hi-42"), "the echo arrives");

  await page.setViewportSize({ width: 900, height: 700 });
  await resizeAndCheckSize({ width: 700, height: 600 }, "the child");

  await page.getByRole("button", { name: "Kill Session" }).click();
  await page.getByRole("button", { name: "New Session" }).waitFor();
});

test("a corvexa.yml command: untrusted, trusted, started, replayed without gaps or duplicates, stopped", async () => {
  const { page } = app;
  const script = [
    "i=0; while [ $i -lt 2000 ]; do echo n-$i; i=$((i+1)); done",
    "while [ ! -f go ]; do sleep 0.05; done",
    "while [ $i -lt 4000 ]; do echo n-$i; i=$((i+1)); done",
    "exec sleep 600",
  ].join("\n");
  await writeFile(join(folder, "counter.sh"), script + "\n");
  await writeFile(join(folder, "corvexa.yml"), "processes:\n  counter:\n    command: sh counter.sh\n");

  await app.bridge.invoke("testhost:dialog_answers", { answers: [folder] });
  await page.evaluate(() => window.history.pushState({}, "", "/projects" + window.location.search));
  await page.evaluate(() => window.dispatchEvent(new PopStateEvent("popstate")));
  await page.getByRole("main").getByRole("button", { name: "Add Project" }).click();
  await page.locator('[data-testid="project-header"]').waitFor();

  // The command arrives from corvexa.yml when the project starts; it is not run until trusted.
  await page.getByRole("button", { name: "▶ Start All" }).click();
  const notice = page.locator('[data-testid="workspace-notice"]');
  await eventually(async () => assert.match(await notice.textContent(), /skipped \(untrusted\): counter/), "the untrusted command skipped");
  const row = page.locator('[data-testid^="row-command:"]');
  await row.getByText("UNTRUSTED").waitFor();

  // A small buffer cap, so that the replay below comes from a trimmed buffer.
  assert.deepEqual(await app.invoke("process_set_output_buffer_cap", { bytes: 4096 }), { ok: null });
  await row.getByRole("button", { name: "TRUST", exact: true }).click();
  await row.getByRole("button", { name: "START", exact: true }).click();
  await page.getByRole("button", { name: "Back to overview" }).waitFor();
  await waitForLines((lines) => lines.some((l) => l === "n-1999"), "the first half arrives live");

  await page.getByRole("button", { name: "Back to overview" }).click();
  await row.getByText("RUNNING").waitFor();
  await writeFile(join(folder, "go"), "");
  await row.getByTitle("Open").click();
  const lines = await waitForLines((l) => l.includes("n-3999"), "the second half arrives after reopening");
  const numbers = lines.filter((l) => /^n-\d+$/.test(l)).map((l) => Number(l.slice(2)));
  assert.ok(numbers[0] > 0, `the replay starts inside the trimmed buffer, at n-${numbers[0]}`);
  numbers.forEach((n, i) => assert.equal(n, numbers[0] + i, `line ${i} follows without gap or duplicate`));
  assert.equal(numbers.at(-1), 3999);
  await eventually(async () => assert.equal(await page.locator('[data-testid="process-state-text"]').textContent(), "Running"), "the command running");

  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await page.getByRole("button", { name: "Run counter" }).waitFor();
  await eventually(async () => assert.notEqual(await page.locator('[data-testid="process-state-text"]').textContent(), "Running"), "the command no longer running");
  assert.deepEqual(app.pageErrors, []);
});

test("a command that crashes offers RETRY, and a rerun shows only its own output", async () => {
  const { page } = app;
  const crashFolder = await mkdtemp(join(tmpdir(), "corvexa-ws-crash-"));
  try {
    await writeFile(join(crashFolder, "crash.sh"), 'n=$(cat runs 2>/dev/null); echo "run-$n"; echo "\${n}x" > runs; exit 3\n');
    await writeFile(join(crashFolder, "corvexa.yml"), "processes:\n  crash:\n    command: sh crash.sh\n");
    const project = (await app.bridge.invoke("project_add", { path: crashFolder })).ok;
    await app.bridge.invoke("project_sync_corvexa", { projectId: project.id });
    const command = (await app.bridge.invoke("project_list")).ok.find((p) => p.id === project.id).commands[0];
    await app.bridge.invoke("command_trust", { projectId: project.id, commandId: command.id });
    await app.goto(`/projects/${project.id}`);

    const row = page.locator(`[data-testid="row-command:${command.id}"]`);
    await row.getByRole("button", { name: "START", exact: true }).click();
    await page.getByRole("button", { name: "Back to overview" }).waitFor();
    await waitForLines((lines) => lines.includes("run-"), "the first run prints");
    await page.locator('[data-testid="process-state-text"]', { hasText: "Exited (code 3)" }).waitFor();

    // Rerun from the open view: the re-created process replaces what the view showed.
    await page.getByRole("button", { name: "Run crash" }).click();
    let lines = await waitForLines((l) => l.includes("run-x"), "the rerun prints");
    assert.ok(!lines.includes("run-"), "the view was cleared for the new run");

    await page.getByRole("button", { name: "Back to overview" }).click();
    await row.getByText("EXIT 3").waitFor();
    await row.getByRole("button", { name: "RETRY", exact: true }).click();
    await page.getByRole("button", { name: "Back to overview" }).waitFor({ timeout: 60000 }).catch(async () => assert.fail(await page.locator("main").innerText()));
    lines = await waitForLines((l) => l.includes("run-xx"), "the retry prints");
    assert.deepEqual(lines.filter((l) => l.startsWith("run-")), ["run-xx"]);
  } finally {
    await rm(crashFolder, { recursive: true, force: true });
  }
});

test("a terminal session from + ADD PROCESS: echo, size, stop, start, crash and retry; removing the project stops and drops everything", async () => {
  const { page } = app;
  const project = (await app.bridge.invoke("project_list")).ok.find((p) => p.path.endsWith(folder.split("/").pop()));
  const command = project.commands[0];
  await app.goto(`/projects/${project.id}`);

  // Something of the project's own keeps running until the project goes.
  const commandRow = page.locator(`[data-testid="row-command:${command.id}"]`);
  // The earlier stop was asked for, so the row offers START, not RETRY.
  await commandRow.getByRole("button", { name: "START", exact: true }).click();
  await page.getByRole("button", { name: "Back to overview" }).click();
  await commandRow.getByText("RUNNING").waitFor();

  await page.getByRole("button", { name: "+ ADD PROCESS" }).click();
  await page.getByRole("menuitem", { name: "Terminal" }).click();
  await page.waitForURL(/\/session\//);
  const sessionId = new URL(page.url()).pathname.split("/").pop();
  const state = page.locator('[data-testid="process-state-text"]');
  await state.filter({ hasText: "Running" }).waitFor();
  await page.locator('[data-testid="terminal-view"]').click();
  await page.keyboard.type("echo s-$((6*7))\n");
  await waitForLines((lines) => lines.some((l) => l.trim() === "s-42"), "the session's shell echoes");

  await resizeAndCheckSize({ width: 820, height: 560 }, "the session's shell");

  // Stopped from its page, started again from the cover.
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  const cover = page.locator('[data-testid="process-cover"]');
  await cover.getByRole("button", { name: "Start", exact: true }).click();
  await state.filter({ hasText: "Running" }).waitFor();
  await page.locator('[data-testid="terminal-view"]').click();
  await page.keyboard.type("echo again-$((1+1))\n");
  await waitForLines((lines) => lines.some((l) => l.trim() === "again-2"), "the restarted shell echoes");

  // A crash shows on the row, and RETRY starts the session again and opens it.
  await page.keyboard.type("exit 3\n");
  await state.filter({ hasText: "Exited (code 3)" }).waitFor();
  await page.getByRole("button", { name: "Back to overview" }).click();
  const sessionRow = page.locator(`[data-testid="row-session:${sessionId}"]`);
  await sessionRow.getByText("EXIT 3").waitFor();
  await sessionRow.getByRole("button", { name: "RETRY", exact: true }).click();
  await state.filter({ hasText: "Running" }).waitFor();
  await page.getByRole("button", { name: "Back to overview" }).click();
  await sessionRow.getByText("RUNNING").waitFor();

  await app.bridge.invoke("testhost:dialog_answers", { answers: ["Ok"] });
  await page.getByRole("button", { name: "⋯ Actions" }).click();
  await page.getByRole("menuitem", { name: "Remove Project" }).click();
  await page.waitForURL((url) => !url.pathname.startsWith(`/projects/${project.id}`));
  await eventually(async () => {
    const asked = (await app.bridge.invoke("testhost:calls")).ok.filter((c) => c.cmd === "dialog|message").at(-1);
    assert.deepEqual(
      { message: asked?.args.message, title: asked?.args.title, kind: asked?.args.kind },
      {
        message: `Remove project "${project.name}"? Running processes will be stopped and its sessions removed. Nothing on disk is deleted.`,
        title: "Remove project",
        kind: "warning",
      },
    );
  }, "the removal question");
  await eventually(async () => assert.ok(!(await app.bridge.invoke("project_list")).ok.some((p) => p.id === project.id), "the project is gone"), "the project removed");
  await eventually(async () => {
    const stored = JSON.parse(await readFile(join(app.host.dataDir, "workspace", "sessions.json"), "utf8"));
    assert.deepEqual(stored.sessions.filter((s) => s.projectId === project.id), [], "its sessions are gone from sessions.json");
  }, "the project's sessions dropped from the store");
  // A forced stop still passes through "stopping" for a moment.
  const liveOfProject = async () =>
    (await app.bridge.invoke("process_list", { projectId: null })).ok.filter(
      (p) => (p.projectId === project.id || p.id === sessionId) && ["starting", "running", "stopping"].includes(p.lifecycleState),
    );
  await eventually(async () => assert.deepEqual(await liveOfProject(), [], "none of its processes runs"), "the project's processes stopped");
  assert.deepEqual(app.pageErrors, []);
});
