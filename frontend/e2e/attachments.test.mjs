// Attaching files to a terminal session as a user does, against the real core under the test host:
// a pasted image is saved and its path typed into the shell, files copied in a file manager are typed
// where they are, a drop on the sidebar entry opens the session and types after the replay, a drop on a
// stopped session is refused, "Attach files" types what the dialog chose, the project storage setting
// saves into the project's git-ignored folder, the purge button removes old files, and an agent
// session of the Gemini tool gets its paths after an at sign, escaped rather than quoted.
//
// The shell runs `printf '<%s>\n' ` followed by whatever was typed, so every argument comes back on its
// own line exactly as the shell parsed it: a wrongly quoted path shows up split or mangled.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, readdir, rm, stat, utimes, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";
import { waitForLines as waitFor } from "./terminal.mjs";

let app;
let folder;
let project;
let live;
let stopped;

const PRINT = "printf '<%s>\\n' ";
// A tiny but real PNG (1x1, transparent).
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");

before(async () => {
  app = await startApp({ path: "/" });
  folder = await mkdtemp(join(tmpdir(), "corvexa-attach-project-"));
  project = (await app.bridge.invoke("project_add", { path: folder })).ok;
  live = (await app.bridge.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  stopped = (await app.bridge.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  assert.ok(live?.id && stopped?.id, "two sessions were created");
  // A new terminal session starts at once; the second one is stopped for the refused drop.
  await app.bridge.invoke("session_stop", { sessionId: stopped.id, force: true });
  await eventually(async () => {
    const state = (await app.bridge.invoke("process_get", { id: stopped.id })).ok?.lifecycleState;
    assert.ok(!["starting", "running", "stopping"].includes(state), `still ${state}`);
  }, "the second session stopped");
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

async function openLiveSession() {
  await app.goto(`/projects/${project.id}/session/${live.id}`);
  await app.page.locator(`[data-testid="terminal-view"][data-ready="${live.id}"]`).waitFor();
}

// Long paths wrap in the emulator; the checks read the lines as the shell wrote them.
const waitForLines = (predicate, what) => waitFor(app.page, predicate, what, { joinWrapped: true, timeoutMs: 60000 });

const write = (data) => app.bridge.invoke("process_write", { id: live.id, data });

// Starts a fresh printf line; `attach` makes something type into the prompt; once the typed text shows
// on the prompt, Enter runs it. Answers the arguments the shell saw.
let round = 0;
async function typedArguments(attach, shownOnPrompt) {
  round += 1;
  const marker = `<round-${round}>`;
  await write(`${PRINT}'round-${round}' `);
  await waitForLines((lines) => lines.some((l) => l.includes(`'round-${round}'`)), "the prefix is on the prompt");
  await attach();
  await waitForLines((lines) => lines.some((l) => l.includes(`'round-${round}'`) && shownOnPrompt(l)), "the attachment is typed on the prompt");
  await write("\r");
  return printedArguments(marker);
}

// The arguments printed after the marker line, once the next prompt shows below them.
async function printedArguments(marker) {
  const isArgument = (l) => /^<.*>$/.test(l);
  const finished = (all) => {
    const at = all.lastIndexOf(marker);
    return at >= 0 && all.slice(at + 1).some((l) => l !== "" && !isArgument(l));
  };
  const lines = await waitForLines(finished, "the shell prints the arguments");
  const after = lines.slice(lines.lastIndexOf(marker) + 1);
  return [marker.slice(1, -1), ...after.slice(0, after.findIndex((l) => !isArgument(l))).map((l) => l.slice(1, -1))];
}

// Pastes into the terminal the way the browser does: a paste event at the emulator's text area.
function paste(files, uriList = null) {
  return app.page.evaluate(
    ([files, uriList]) => {
      const data = new DataTransfer();
      for (const f of files) data.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
      if (uriList) data.setData("text/uri-list", uriList);
      const area = document.querySelector('[data-testid="terminal-view"] textarea');
      area.focus();
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    [files.map((f) => ({ ...f, base64: f.bytes.toString("base64") })), uriList],
  );
}

const SAVED_NAME = /^\d{8}-\d{6}-[0-9a-f]{6}-screenshot\.png$/;

// A window event reaches the page only once it listens for it, which it starts doing after it loaded.
const listens = (event) => app.page.waitForFunction((name) => window.__corvexaBridge?.listening(name), event);

test("a pasted screenshot is saved under the session's folder and its path typed into the shell", async () => {
  await openLiveSession();
  const args = await typedArguments(() => paste([{ name: "image.png", type: "image/png", bytes: PNG }]), (l) => l.includes("screenshot.png"));
  assert.equal(args.length, 2, JSON.stringify(args));
  const saved = args[1];
  const dir = join(app.host.dataDir, "attachments", live.id);
  assert.equal(saved.slice(0, dir.length + 1), dir + "/", saved);
  assert.match(saved.slice(dir.length + 1), SAVED_NAME);
  await eventually(async () => assert.deepEqual(await readFile(saved), PNG), "the pasted image saved");
  assert.deepEqual(await readdir(dir), [saved.slice(dir.length + 1)]);
  assert.equal(await app.page.locator('[data-testid="attachment-error"]').count(), 0);
});

test("files copied in a file manager are typed where they are, quoted for the shell", async () => {
  const first = join(folder, "notes one.txt");
  const second = join(folder, "it's.md");
  await writeFile(first, "a");
  await writeFile(second, "b");
  assert.deepEqual(await app.bridge.invoke("testhost:clipboard_files", { paths: [first, second] }), { ok: 2 });
  await openLiveSession();
  const args = await typedArguments(() => paste([], `file://${first}`), (l) => l.includes("it'\\''s.md"));
  assert.deepEqual(args.slice(1), [first, second]);
});

test("a drop on a live session's sidebar entry opens its page and types the paths after the replay", async () => {
  const dropped = [join(folder, "a b.txt"), join(folder, "c.txt"), join(folder, "d.log")];
  for (const path of dropped) await writeFile(path, "x");
  await app.goto(`/projects/${project.id}`);
  const entry = app.page.locator(`[data-testid="workspace-tree"] [data-attach-target="${live.id}"]`);
  await entry.waitFor();
  const box = await entry.boundingBox();
  const ratio = await app.page.evaluate(() => window.devicePixelRatio);
  const position = { x: Math.round((box.x + box.width / 2) * ratio), y: Math.round((box.y + box.height / 2) * ratio) };

  const emit = async (event, payload) => {
    await listens(event);
    return app.bridge.invoke("testhost:emit_events", { event, payload });
  };
  round += 1;
  await write(`${PRINT}'round-${round}' `);
  await emit("window://drag-enter", { paths: dropped, position });
  await app.page.waitForFunction((id) => document.querySelector(`[data-testid="workspace-tree"] [data-attach-target="${id}"]`).className.includes("outline-dashed"), live.id);
  await emit("window://drag-drop", { paths: dropped, position });
  await app.page.waitForURL((url) => url.pathname === `/projects/${project.id}/session/${live.id}`);
  await eventually(async () => assert.ok(!(await entry.getAttribute("class")).includes("outline-dashed")), "the highlight ends with the drop");
  await waitForLines((lines) => lines.some((l) => l.includes(`'round-${round}'`) && l.includes("d.log")), "the dropped paths are typed");
  await write("\r");
  assert.deepEqual((await printedArguments(`<round-${round}>`)).slice(1), dropped);
});

test("a drop on the open terminal shows its cover while dragged over and types the path", async () => {
  const dropped = join(folder, "e f.txt");
  await writeFile(dropped, "e");
  await openLiveSession();
  const box = await app.page.locator('[data-testid="terminal-view"]').boundingBox();
  const position = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
  const emit = async (event, payload) => {
    await listens(event);
    return app.bridge.invoke("testhost:emit_events", { event, payload });
  };
  const args = await typedArguments(
    async () => {
      await emit("window://drag-over", { position });
      const cover = app.page.locator('[data-testid="drop-cover"]');
      await eventually(async () => assert.equal(await cover.innerText(), "Drop to attach\nThe file path is pasted into the prompt"), "the drop cover");
      // Dropped on the cover itself: the point must still find the terminal beneath it.
      await emit("window://drag-drop", { paths: [dropped], position });
      await cover.waitFor({ state: "detached" });
    },
    (l) => l.includes("e f.txt"),
  );
  assert.deepEqual(args.slice(1), [dropped]);
});

test("a drop on a stopped session is refused with a notice and types nothing", async () => {
  await app.goto(`/projects/${project.id}`);
  const entry = app.page.locator(`[data-testid="workspace-tree"] [data-attach-target="${stopped.id}"]`);
  await entry.waitFor();
  const box = await entry.boundingBox();
  const position = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
  await listens("window://drag-drop");
  await app.bridge.invoke("testhost:emit_events", { event: "window://drag-drop", payload: { paths: [join(folder, "c.txt")], position } });
  const notice = app.page.locator('[data-testid="workspace-notice"]');
  await notice.filter({ hasText: "Start the session before attaching files to it." }).waitFor();
  assert.equal(new URL(app.page.url()).pathname, `/projects/${project.id}`);
  const state = (await app.bridge.invoke("process_get", { id: stopped.id })).ok;
  assert.ok(!state || !["starting", "running", "stopping"].includes(state.lifecycleState), "the stopped session was not started");
});

test("Attach files types the files the dialog chose", async () => {
  const chosen = [join(folder, "c.txt"), join(folder, "a b.txt")];
  await openLiveSession();
  const button = app.page.getByRole("button", { name: "Attach files" });
  await eventually(
    async () => assert.equal(await button.getAttribute("title"), "Attach files — paths are pasted into the prompt (or drop / paste them into the terminal)"),
    "the Attach files button's title",
  );
  await app.bridge.invoke("testhost:dialog_answers", { answers: [chosen] });
  const args = await typedArguments(() => button.click(), (l) => l.includes("'" + chosen[1] + "'"));
  assert.deepEqual(args.slice(1), chosen);
  await eventually(async () => {
    const asked = (await app.bridge.invoke("testhost:calls")).ok.filter((c) => c.cmd === "dialog|open").at(-1);
    assert.deepEqual(asked?.args.options, { title: "Attach files", multiple: true });
  }, "the open dialog asked for several files");
});

test("with project storage a paste lands in the project's git-ignored folder; old files can be purged", async () => {
  await app.goto("/settings/terminal");
  await app.page.getByLabel("Save pasted attachments to:").selectOption("project");
  // Keeping files for ever: no purge at start-up, and the button then purges what is a day old.
  const days = app.page.getByLabel("Delete saved attachments after (days, 0 = keep):");
  await days.fill("0");
  await days.press("Enter");
  await app.page.waitForFunction(() => JSON.parse(localStorage.getItem("corvexa-settings")).attachments.retentionDays === 0);
  await openLiveSession();
  const args = await typedArguments(() => paste([{ name: "", type: "image/png", bytes: PNG }]), (l) => l.includes("screenshot.png"));
  const dir = join(folder, ".corvexa", "attachments", live.id);
  const saved = args[1];
  assert.equal(saved.slice(0, dir.length + 1), dir + "/", saved);
  assert.match(saved.slice(dir.length + 1), SAVED_NAME);
  await eventually(async () => assert.deepEqual(await readFile(saved), PNG), "the pasted image in the project");
  await eventually(async () => assert.equal(await readFile(join(folder, ".corvexa", ".gitignore"), "utf8"), "*\n"), "the folder git-ignored");

  // Two days old is past the button's one day; everything else was saved just now.
  const old = new Date(Date.now() - 2 * 86400 * 1000);
  await utimes(saved, old, old);
  await app.goto("/settings/terminal");
  await app.page.getByRole("button", { name: "Purge old attachments now" }).click();
  await app.page.getByText("Removed 1 saved attachment.", { exact: true }).waitFor();
  await eventually(() => assert.rejects(stat(saved), { code: "ENOENT" }), "the old attachment removed");
  assert.equal((await readdir(join(app.host.dataDir, "attachments", live.id))).length, 1, "the recent app-data file stays");
  assert.deepEqual(app.pageErrors, []);
});

test("an agent session of the Gemini tool types its paths after an at sign, escaped", async () => {
  // A stand-in for the agent's prompt: it prints every line it reads between angle brackets.
  const agent = join(folder, "fake-gemini");
  await writeFile(agent, "#!/bin/sh\nprintf 'prompt-ready\\n'\nwhile IFS= read -r line; do printf '<%s>\\n' \"$line\"; done\n");
  await chmod(agent, 0o755);
  const gemini = (await app.bridge.invoke("agent_tools_list")).ok.find((tool) => tool.id === "gemini");
  const updated = await app.bridge.invoke("agent_tool_update", { tool: { ...gemini, command: agent, args: [], enabled: true, attachmentTemplate: null } });
  assert.ok(updated.ok, JSON.stringify(updated));
  const session = (await app.bridge.invoke("session_create", { projectId: project.id, kind: "agent", agentToolId: "gemini" })).ok;
  assert.ok(session?.id, "the agent session was created");

  await app.goto(`/projects/${project.id}/session/${session.id}`);
  await app.page.locator(`[data-testid="terminal-view"][data-ready="${session.id}"]`).waitFor();
  await waitForLines((lines) => lines.includes("prompt-ready"), "the agent is ready");
  const chosen = [join(folder, "g h.txt"), join(folder, "i.txt")];
  for (const path of chosen) await writeFile(path, "g");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [chosen] });
  await app.page.getByRole("button", { name: "Attach files" }).click();
  await waitForLines((lines) => lines.some((l) => l.includes("i.txt")), "the paths are typed");
  await app.bridge.invoke("process_write", { id: session.id, data: "\r" });
  const escaped = chosen[0].replace(" ", "\\ ");
  await waitForLines((lines) => lines.includes(`<@${escaped} @${chosen[1]} >`), "the agent reads both paths after at signs");
  await app.bridge.invoke("session_stop", { sessionId: session.id, force: true });
});
