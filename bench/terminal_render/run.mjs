#!/usr/bin/env node
// How fast the page shows terminal output that arrives as the core's events: a command prints
// N MiB of text lines; the time runs from its start until the command page's terminal has parsed
// the last byte (headless Chromium against the test host). As a peer measured in the same run,
// the same bytes are written straight into an xterm.js instance of the same size on a blank page.
// Prints both rates in MiB/s and their ratio.
//
//   ./scripts/build && node bench/terminal_render/run.mjs [MiB]      (default 50)

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp } from "../../frontend/e2e/harness.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const mib = Math.max(1, Number(process.argv[2] ?? 50));
const bytes = mib * 1024 * 1024;
const LINE = "0123456789 the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopq\n"; // 84 bytes

const folder = await mkdtemp(join(tmpdir(), "corvexa-bench-term-"));
const app = await startApp({ path: "/" });
try {
  const { page, bridge } = app;
  await page.setViewportSize({ width: 1280, height: 800 });
  // `yes` repeats the line; head cuts it to the exact size, so the last line may be partial.
  await writeFile(join(folder, "corvexa.yml"), `processes:\n  flood:\n    command: sh flood.sh\n`);
  await writeFile(join(folder, "flood.sh"), `yes '${LINE.trimEnd()}' | head -c ${bytes}; echo; echo FLOOD-END\n`);
  const project = (await bridge.invoke("project_add", { path: folder })).ok;
  const sync = await bridge.invoke("project_sync_corvexa", { projectId: project.id });
  if (sync.err) throw new Error(sync.err);
  const listed = (await bridge.invoke("project_list")).ok.find((p) => p.id === project.id);
  const command = listed.commands.find((c) => c.name === "flood");
  await bridge.invoke("command_trust", { projectId: project.id, commandId: command.id });
  // Keep every byte, so that nothing is trimmed while the page reads.
  await bridge.invoke("process_set_output_buffer_cap", { bytes: null });

  // A fresh load, so the page's lists include the project just registered behind its back.
  const target = new URL(`/projects/${project.id}/command/${command.id}`, app.host.origin);
  target.searchParams.set("token", app.host.token);
  await page.goto(target.toString());
  const view = page.locator(`[data-testid="terminal-view"][data-ready="${command.processId}"]`);
  await view.waitFor({ timeout: 20000 });
  const size = await page.evaluate(() => {
    const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
    return { cols: term.cols, rows: term.rows };
  });

  const started = performance.now();
  await bridge.invoke("command_start", { projectId: project.id, commandId: command.id });
  // The last line is a marker: once the terminal shows it, every earlier byte was parsed.
  await page.waitForFunction(
    () => {
      const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
      const buffer = term.buffer.active;
      for (let i = Math.max(0, buffer.length - term.rows - 2); i < buffer.length; i++) {
        if (buffer.getLine(i)?.translateToString(true).includes("FLOOD-END")) return true;
      }
      return false;
    },
    null,
    { polling: 20, timeout: 600000 },
  );
  const productMs = performance.now() - started;

  // The peer: the same bytes straight into xterm.js on a blank page of the same size.
  const blank = await app.browser.context.newPage();
  await blank.setViewportSize({ width: 1280, height: 800 });
  await blank.setContent('<div id="t" style="width:1200px;height:700px"></div>');
  await blank.addStyleTag({ path: join(root, "frontend/node_modules/@xterm/xterm/css/xterm.css") });
  await blank.addScriptTag({ path: join(root, "frontend/node_modules/@xterm/xterm/lib/xterm.js") });
  const peerMs = await blank.evaluate(
    async ({ line, total, cols, rows }) => {
      const term = new window.Terminal({ cols, rows, scrollback: 50000 });
      term.open(document.getElementById("t"));
      const chunk = new TextEncoder().encode(line.repeat(Math.floor(65536 / line.length)));
      const written = () => new Promise((done) => term.write("", done));
      const start = performance.now();
      // The emulator drops input beyond its own backlog limit, so the writer waits for it to catch
      // up every 4 MiB, as any producer of this much output must.
      let left = total;
      let sinceWait = 0;
      while (left > 0) {
        const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
        term.write(piece);
        left -= piece.length;
        sinceWait += piece.length;
        if (sinceWait >= 4 * 1024 * 1024) {
          sinceWait = 0;
          await written();
        }
      }
      await written();
      return performance.now() - start;
    },
    { line: LINE, total: bytes, ...size },
  );

  const rate = (ms) => (bytes / 1024 / 1024 / (ms / 1000)).toFixed(1);
  console.log(`terminal_render: ${mib} MiB of output, terminal ${size.cols}x${size.rows}`);
  console.log(`  page (events -> terminal view): ${productMs.toFixed(0)} ms, ${rate(productMs)} MiB/s`);
  console.log(`  peer (bytes -> bare xterm.js):  ${peerMs.toFixed(0)} ms, ${rate(peerMs)} MiB/s`);
  console.log(`  ratio page/peer time: ${(productMs / peerMs).toFixed(2)}`);
} finally {
  await app.close();
  await rm(folder, { recursive: true, force: true });
}
