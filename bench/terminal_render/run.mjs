#!/usr/bin/env node
// How fast the page shows terminal output that arrives as the core's events, timed as
// window.mjs times the real window: each round registers a project of its own whose command
// prints N MiB of text lines, loads that command's page afresh and waits for its terminal view to
// be bound; the time then runs from the command's start until the terminal has parsed the last
// byte (headless Chromium against the test host). So each page round pays what a first run in the
// window pays (the process start, its output's path through the core and the event stream, the
// page's decode, acknowledgements and parse) and nothing more: no earlier run's replay on a
// re-bind. As a peer measured in the same run, the same bytes are written straight into xterm.js
// of the same size on a blank page, also loaded afresh for each round (so neither side runs on
// script earlier rounds warmed up, as in the window bench, whose rounds start both programs anew);
// its time runs from the first write until the emulator has parsed the last byte. The two runs alternate (page, peer, then peer, page, ...)
// so that the machine's load hits both; the ratio of each round (peer time / page time) is
// printed as min / median / max. After every run of the page, its last screen must equal the tail
// of the command's output byte for byte, or the bench fails. Prints both rates in MiB/s, their
// ratio and the machine's load.
//
// With --memory, one command prints N MiB (default 1024) through the page alone, and the memory of
// the command, the core and the page is sampled as it runs: each must stay bounded, whatever N.
//
//   ./scripts/build && node bench/terminal_render/run.mjs [MiB] [rounds]     (default 50, 3)
//   node bench/terminal_render/run.mjs --memory [MiB]                        (default 1024)
//   taskset -c 6,7 node bench/terminal_render/run.mjs 20 5    pinned to two cores: both sides inherit them

import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp } from "../../frontend/e2e/harness.mjs";
import { assertScreenIsTail, screenLines } from "../../frontend/e2e/terminal.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const memoryMode = process.argv[2] === "--memory";
const args = memoryMode ? process.argv.slice(3) : process.argv.slice(2);
const mib = Math.max(1, Number(args[0] ?? (memoryMode ? 1024 : 50)));
const rounds = memoryMode ? 1 : Math.max(1, Number(args[1] ?? 3));
const bytes = mib * 1024 * 1024;
const LINE = "0123456789 the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopq\n"; // 84 bytes

// The last `length` bytes of the command's output in round `round`.
function outputTail(round, length = 65536) {
  const end = `\nFLOOD-END-${round}\n`;
  const from = bytes - (length - end.length);
  const start = from % LINE.length;
  return LINE.repeat(Math.ceil((length + LINE.length) / LINE.length)).slice(start, start + (bytes - from)) + end;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Resident memory in MiB of the processes `pids` and everything below them, from /proc.
async function residentMiB(pids, match = () => true) {
  const parents = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [...pids];
  for (let i = 0; i < found.length; i++) for (const [pid, ppid] of parents) if (ppid === found[i]) found.push(pid);
  let kib = 0;
  for (const pid of found) {
    try {
      if (!match(await readFile(`/proc/${pid}/cmdline`, "utf8"))) continue;
      const rss = /VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"));
      if (rss) kib += Number(rss[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

const folder = await mkdtemp(join(tmpdir(), "corvexa-bench-term-"));
const app = await startApp({ path: "/" });
const loadBefore = loadavg()[0];
try {
  const { page, bridge } = app;
  // The node side's own recorder of every event is not part of the page's path.
  app.events.close();
  await page.setViewportSize({ width: 1280, height: 800 });

  // A project of its own for round `round`, its command trusted and its page freshly loaded with
  // the terminal view bound to the command's process, which has never run: the state the window
  // bench's page is in when its timer starts. `yes` repeats the line; head cuts it to the exact
  // size, so the last line may be partial. Each round ends with its own marker.
  async function prepare(round) {
    const dir = join(folder, `round-${round}`);
    await mkdir(dir);
    await writeFile(join(dir, "corvexa.yml"), `processes:\n  flood:\n    command: sh flood.sh\n`);
    await writeFile(join(dir, "flood.sh"), `yes '${LINE.trimEnd()}' | head -c ${bytes}; echo; echo FLOOD-END-${round}\n`);
    const project = (await bridge.invoke("project_add", { path: dir })).ok;
    const sync = await bridge.invoke("project_sync_corvexa", { projectId: project.id });
    if (sync.err) throw new Error(sync.err);
    const listed = (await bridge.invoke("project_list")).ok.find((p) => p.id === project.id);
    const command = listed.commands.find((c) => c.name === "flood");
    await bridge.invoke("command_trust", { projectId: project.id, commandId: command.id });
    // A fresh load, so the page's lists include the project just registered behind its back.
    const target = new URL(`/projects/${project.id}/command/${command.id}`, app.host.origin);
    target.searchParams.set("token", app.host.token);
    await page.goto(target.toString());
    await page.locator(`[data-testid="terminal-view"][data-ready="${command.processId}"]`).waitFor({ timeout: 20000 });
    return { projectId: project.id, command };
  }

  const terminalSize = () =>
    page.evaluate(() => {
      const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
      return { cols: term.cols, rows: term.rows };
    });
  let size = null;
  const firstOutputMs = [];

  async function runPage(round, prepared = null) {
    const { projectId, command } = prepared ?? (await prepare(round));
    size ??= await terminalSize();
    // When the first output reaches the emulator, in the page's clock from just before the start:
    // printed beside the times to tell the start's share from the stream's.
    await page.evaluate(() => {
      const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
      const write = term.write.bind(term);
      window.benchFirstOutput = null;
      window.benchStarted = performance.now();
      term.write = (data, done) => {
        window.benchFirstOutput ??= performance.now() - window.benchStarted;
        return write(data, done);
      };
    });
    const started = performance.now();
    const run = await bridge.invoke("command_start", { projectId, commandId: command.id });
    if (run.err) throw new Error(run.err);
    // The last line is the round's marker: once the terminal shows it, every earlier byte was parsed.
    await page.waitForFunction(
      (marker) => {
        const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
        const buffer = term.buffer.active;
        for (let i = Math.max(0, buffer.length - term.rows - 2); i < buffer.length; i++) {
          if (buffer.getLine(i)?.translateToString(true) === marker) return true;
        }
        return false;
      },
      `FLOOD-END-${round}`,
      { polling: 20, timeout: 600000 },
    );
    const ms = performance.now() - started;
    firstOutputMs.push(await page.evaluate(() => window.benchFirstOutput));
    assertScreenIsTail(await screenLines(page), outputTail(round));
    for (;;) {
      const info = (await bridge.invoke("process_get", { id: command.processId })).ok;
      if (!["starting", "running", "stopping"].includes(info?.lifecycleState)) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    return ms;
  }

  // The peer: the same bytes straight into xterm.js on a blank page of the same size, with the
  // same renderer and scroll-back as the terminal view. Like the command's page, it is a page
  // loaded afresh for each round, so neither side runs on script the earlier rounds warmed up.
  const runPeer = async () => {
    const blank = await app.browser.context.newPage();
    await blank.setViewportSize({ width: 1280, height: 800 });
    await blank.setContent('<div id="t" style="width:1200px;height:700px"></div>');
    await blank.addStyleTag({ path: join(root, "frontend/node_modules/@xterm/xterm/css/xterm.css") });
    await blank.addScriptTag({ path: join(root, "frontend/node_modules/@xterm/xterm/lib/xterm.js") });
    const ms = await blank.evaluate(
      async ({ line, total, cols, rows }) => {
        const term = new window.Terminal({ cols, rows, scrollback: 50000 });
        term.open(document.getElementById("t"));
        const chunk = new TextEncoder().encode(line.repeat(Math.floor(65536 / line.length)));
        const written = () => new Promise((done) => term.write("", done));
        const start = performance.now();
        // The emulator drops input beyond its own backlog limit, so the writer waits for it to
        // catch up every 4 MiB, as any producer of this much output must.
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
      { line: LINE, total: bytes, ...(size ??= await terminalSize()) },
    );
    await blank.close();
    return ms;
  };

  if (memoryMode) {
    // Sampled twice a second while the command prints: the command (its shell, yes and head), the
    // core, and the page (its script heap and the browser's renderer processes).
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const prepared = await prepare(1);
    const { command } = prepared;
    const samples = [];
    let running = true;
    const sampler = (async () => {
      while (running) {
        const info = (await bridge.invoke("process_get", { id: command.processId })).ok;
        const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
        samples.push({
          command: info?.pid ? await residentMiB([info.pid]) : 0,
          core: await residentMiB([app.host.process.pid], (cmd) => cmd.includes("corvexa-testhost")),
          heap: metrics.JSHeapUsedSize / 1024 / 1024,
          renderer: await residentMiB([process.pid], (cmd) => cmd.includes("--type=renderer")),
        });
        await new Promise((r) => setTimeout(r, 500));
      }
    })();
    const ms = await runPage(1, prepared);
    running = false;
    await sampler;
    const fields = ["command", "core", "heap", "renderer"];
    const tenth = Math.max(1, Math.floor(samples.length / 10));
    const mean = (list, f) => list.reduce((sum, x) => sum + x[f], 0) / list.length;
    console.log(`terminal_render --memory: ${mib} MiB of output through the page in ${(ms / 1000).toFixed(0)} s, ${samples.length} samples`);
    console.log(`  ${"".padEnd(26)} ${"max".padStart(9)} ${"first 10%".padStart(10)} ${"last 10%".padStart(10)}  (MiB)`);
    const names = { command: "command (sh, yes, head)", core: "core (test host)", heap: "page script heap", renderer: "browser renderers" };
    for (const f of fields) {
      const max = Math.max(...samples.map((x) => x[f]));
      console.log(`  ${names[f].padEnd(26)} ${max.toFixed(1).padStart(9)} ${mean(samples.slice(0, tenth), f).toFixed(1).padStart(10)} ${mean(samples.slice(-tenth), f).toFixed(1).padStart(10)}`);
    }
    console.log(`  last screen equals the output's tail`);
    console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after, ${cpus().length} cores`);
  }

  const pageMs = [];
  const peerMs = [];
  for (let round = 1; round <= (memoryMode ? 0 : rounds); round++) {
    if (round % 2) {
      pageMs.push(await runPage(round));
      peerMs.push(await runPeer());
    } else {
      peerMs.push(await runPeer());
      pageMs.push(await runPage(round));
    }
  }

  if (!memoryMode) {
    const rate = (ms) => (bytes / 1024 / 1024 / (ms / 1000)).toFixed(1);
    const list = (values) => values.map((ms) => ms.toFixed(0)).join(", ");
    console.log(`terminal_render: ${mib} MiB of output, terminal ${size.cols}x${size.rows}, ${rounds} interleaved rounds`);
    console.log(`  page (events -> terminal view): median ${median(pageMs).toFixed(0)} ms, ${rate(median(pageMs))} MiB/s  [${list(pageMs)}]`);
    console.log(`  peer (bytes -> bare xterm.js):  median ${median(peerMs).toFixed(0)} ms, ${rate(median(peerMs))} MiB/s  [${list(peerMs)}]`);
    const ratios = pageMs.map((ms, i) => peerMs[i] / ms).sort((a, b) => a - b);
    const firsts = [...firstOutputMs].sort((a, b) => a - b);
    console.log(`  page's first output reached its terminal after min / median / max ${firsts[0].toFixed(0)} / ${median(firsts).toFixed(0)} / ${firsts.at(-1).toFixed(0)} ms (process start included, as in the window)`);
    console.log(`  throughput page/peer: ${(median(peerMs) / median(pageMs)).toFixed(2)} (medians); by round min / median / max ${ratios[0].toFixed(2)} / ${median(ratios).toFixed(2)} / ${ratios.at(-1).toFixed(2)}`);
    console.log(`  last screen equals the output's tail in every round`);
    console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after, ${cpus().length} cores`);
  }
} finally {
  await app.close();
  await rm(folder, { recursive: true, force: true });
}

