#!/usr/bin/env node
// How fast the real window shows terminal output, against a bare xterm.js page in a bare WebKitGTK
// view (bench-terminal-floor), both under a private Xvfb: the engine users see. The application
// runs with a page script (the test hook CORVEXA_TEST_PAGE_SCRIPT) that registers a project whose
// command prints N MiB of text lines, opens the command's page, starts it and logs the time from
// the start until its terminal has parsed the last byte, and whether the last screen equals the
// output's tail byte for byte. The peer writes the same bytes into xterm.js of the same size with
// the same renderer and scroll-back. Each round starts both afresh; the rounds alternate (app,
// peer, then peer, app, ...) so the machine's load hits both, and the medians are compared.
// Prints both rates in MiB/s, their ratio and the machine's load.
//
//   ./scripts/build && node bench/terminal_render/window.mjs [MiB] [rounds]     (default 50, 3)
//   taskset -c 6,7 node bench/terminal_render/window.mjs 20 5    pinned to two cores: both sides inherit them
//   node bench/terminal_render/window.mjs 20 3 --profile   also where each page's main thread spends the run:
//       the emulator's parse and its row rendering, the event batches' handling (decode and the
//       listeners, parse excluded), writes and acknowledgements; the instrumentation costs a little

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile, chmod } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const mib = Math.max(1, Number(process.argv[2] ?? 50));
const rounds = Math.max(1, Number(process.argv[3] ?? 3));
const profiling = process.argv.includes("--profile");
const bytes = mib * 1024 * 1024;
const LINE = "0123456789 the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopq\n"; // 84 bytes
const app = process.env.CORVEXA_APP ?? join(root, "build", "corvexa-test-window");
const floor = process.env.CORVEXA_TERMINAL_FLOOR ?? join(root, "build", "bench", "terminal_render", "bench-terminal-floor");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `program` until its report turns up, in its standard output or, given `log`, in that file
// (the application's test log, where a page's "opened" link lands); answers the report's words.
function runUntilReport(program, args, env, log = null, limitMs = Number(process.env.BENCH_LIMIT_MS ?? 900000)) {
  return new Promise((done, failed) => {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => finish(new Error(`${program} reported nothing within ${limitMs} ms`)), limitMs);
    const poll = setInterval(async () => {
      if (log) look(await readFile(log, "utf8").catch(() => ""));
    }, 100);
    let finished = false;
    function look(text) {
      const match = /BENCH ([^\n]+)|https:\/\/bench\.invalid\/(\S+)/.exec(text);
      if (match) finish(null, (match[1] ?? match[2]).trim().split(/[/ ]/));
    }
    function finish(error, words) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      clearInterval(poll);
      child.kill("SIGTERM");
      child.once("exit", () => (error ? failed(new Error(`${error.message}\n${out.slice(-2000)}\n${err.slice(-2000)}`)) : done(words)));
    }
    child.stdout.on("data", (data) => {
      out += data;
      look(out);
    });
    child.stderr.on("data", (data) => (err += data));
    child.once("error", (error) => finish(error));
  });
}

function startDaemon(program, args) {
  return new Promise((done, failed) => {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) done({ child, first: text.split("\n")[0].trim() });
    });
    child.once("error", failed);
    setTimeout(() => failed(new Error(`${program} did not start`)), 15000);
  });
}

// Page-side accounting of the main thread's time, the same in both pages: wraps the emulator's
// parse and row rendering and its write call, and times the handling of each event batch (from a
// capturing listener on the window to a listener on the document added after the transport's).
// Answers a function that gives the figures as words for the report.
function profileTerminal(term) {
  const p = { parse: 0, parses: 0, render: 0, renders: 0, events: 0, batches: 0, writes: 0, acks: 0, frames: 0 };
  const wrap = (object, name, time, count) => {
    const original = object[name].bind(object);
    object[name] = (...args) => {
      const t = performance.now();
      try {
        return original(...args);
      } finally {
        p[time] += performance.now() - t;
        p[count]++;
      }
    };
  };
  wrap(term._core._inputHandler, "parse", "parse", "parses");
  wrap(term._core._renderService, "_renderRows", "render", "renders");
  // Starved: the emulator had parsed everything it was given and waited for more.
  const created = performance.now();
  let unparsed = 0;
  let emptySince = created;
  let firstWrite = null;
  p.starved = 0;
  const write = term.write.bind(term);
  term.write = (data, done) => {
    p.writes++;
    const now = performance.now();
    firstWrite ??= now - created;
    if (unparsed === 0) p.starved += now - emptySince;
    unparsed += data.length;
    return write(data, () => {
      unparsed -= data.length;
      if (unparsed === 0) emptySince = performance.now();
      done?.();
    });
  };
  let batchStart = 0;
  let parseAtStart = 0;
  window.addEventListener("corvexa:events", () => {
    batchStart = performance.now();
    parseAtStart = p.parse;
  }, true);
  document.addEventListener("corvexa:events", () => {
    p.events += performance.now() - batchStart - (p.parse - parseAtStart);
    p.batches++;
  });
  document.addEventListener("corvexa:invoke", (event) => {
    if (String(event.detail).includes('"process_ack_output"')) p.acks++;
  });
  let counting = true;
  const frame = () => {
    p.frames++;
    if (counting) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return () => {
    counting = false;
    const ms = (v) => v.toFixed(0);
    return `parse=${ms(p.parse)}ms/${p.parses} render=${ms(p.render)}ms/${p.renders} events=${ms(p.events)}ms/${p.batches} writes=${p.writes} first-write=${ms(firstWrite ?? 0)}ms starved=${ms(p.starved - (firstWrite ?? 0))}ms acks=${p.acks} frames=${p.frames}`;
  };
}

// The in-page half: drives the application's own bridge through its documented page protocol.
function pageScript(folder, round) {
  return `const profileTerminal = ${profiling ? profileTerminal.toString() : "null"};
(${async function bench(folder, total, round, line) {
    if (window.top !== window) return;
    let next = 1;
    const invoke = (cmd, args) =>
      new Promise((done, failed) => {
        const id = 1e9 + next++;
        const onReply = (event) => {
          const answer = JSON.parse(event.detail);
          if (answer.id !== id) return;
          document.removeEventListener("corvexa:reply", onReply);
          "err" in answer ? failed(new Error(answer.err)) : done(answer.ok);
        };
        document.addEventListener("corvexa:reply", onReply);
        document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
      });
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // The test log records a link the page opens instead of opening it: the report's road out.
    const report = (words) => invoke("opener|open_url", { url: `https://bench.invalid/${words.replace(/ /g, "/")}` });
    try {
      const stage = sessionStorage.getItem("bench-stage");
      if (!stage) {
        const project = await invoke("project_add", { path: folder });
        await invoke("project_sync_corvexa", { projectId: project.id });
        const listed = (await invoke("project_list", {})).find((p) => p.id === project.id);
        const command = listed.commands.find((c) => c.name === "flood");
        await invoke("command_trust", { projectId: project.id, commandId: command.id });
        sessionStorage.setItem("bench-stage", JSON.stringify({ projectId: project.id, commandId: command.id, processId: command.processId }));
        location.assign(`/projects/${project.id}/command/${command.id}`);
        return;
      }
      const { projectId, commandId, processId } = JSON.parse(stage);
      let view = null;
      while (!(view = document.querySelector(`[data-testid="terminal-view"][data-ready="${processId}"]`))) await sleep(20);
      const term = view.corvexaTerminal;
      const profile = profileTerminal?.(term);
      const marker = `FLOOD-END-${round}`;
      const started = performance.now();
      await invoke("command_start", { projectId, commandId });
      const shown = () => {
        const buffer = term.buffer.active;
        for (let i = Math.max(0, buffer.length - term.rows - 2); i < buffer.length; i++) {
          if (buffer.getLine(i)?.translateToString(true) === marker) return true;
        }
        return false;
      };
      while (!shown()) await sleep(20);
      const ms = performance.now() - started;
      // The last screen against the output's tail: every row but the top equals a line of the
      // output's end (full lines, the cut-off last one, the marker); the top row ends its line.
      const buffer = term.buffer.active;
      const screen = [];
      for (let i = buffer.viewportY; i < buffer.viewportY + term.rows; i++) {
        const row = buffer.getLine(i);
        if (!row) break;
        const text = row.translateToString(true);
        if (row.isWrapped && screen.length > 0 && i > buffer.viewportY) screen[screen.length - 1] += text;
        else screen.push(text);
      }
      while (screen.length > 0 && screen.at(-1) === "") screen.pop();
      const lastPartial = line.slice(0, total % line.length);
      const expected = [...Array(screen.length + 2).fill(line.slice(0, -1)), lastPartial, marker].slice(-screen.length);
      const same = screen.length > 1 && expected[0].endsWith(screen[0]) && screen.slice(1).every((row, i) => row === expected[i + 1]);
      await report(`page ${ms.toFixed(0)} ${term.cols} ${term.rows} ${same ? "tail-ok" : "tail-WRONG"}${profile ? " " + profile() : ""}`);
    } catch (error) {
      report(`error/${encodeURIComponent(String(error))}`);
    }
  }})(${JSON.stringify(folder)}, ${bytes}, ${round}, ${JSON.stringify(LINE)});`;
}

function peerPage(cols, rows) {
  const xterm = pathToFileURL(join(root, "frontend/node_modules/@xterm/xterm")).href;
  return `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="${xterm}/css/xterm.css">
<script src="${xterm}/lib/xterm.js"></script></head><body><div id="t" style="width:1200px;height:700px"></div><script>
addEventListener("load", async () => {
  const term = new Terminal({ cols: ${cols}, rows: ${rows}, scrollback: 50000 });
  term.open(document.getElementById("t"));
  const profile = (${profiling ? profileTerminal.toString() : "null"})?.(term);
  const line = ${JSON.stringify(LINE)};
  const chunk = new TextEncoder().encode(line.repeat(Math.floor(65536 / line.length)));
  const written = () => new Promise((done) => term.write("", done));
  const start = performance.now();
  // The emulator drops input beyond its own backlog limit, so the writer waits every 4 MiB.
  let left = ${bytes}, sinceWait = 0;
  while (left > 0) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
    term.write(piece);
    left -= piece.length;
    sinceWait += piece.length;
    if (sinceWait >= 4 * 1024 * 1024) { sinceWait = 0; await written(); }
  }
  await written();
  document.title = "BENCH peer " + (performance.now() - start).toFixed(0) + (profile ? " " + profile() : "");
});
</script></body></html>`;
}

const work = await mkdtemp(join(tmpdir(), "corvexa-bench-window-"));
const daemons = [];
const loadBefore = loadavg()[0];
try {
  const xvfb = await startDaemon("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"]);
  daemons.push(xvfb.child);
  const bus = await startDaemon("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=3"]);
  daemons.push(bus.child);
  const folder = join(work, "project");
  await mkdir(folder);
  await writeFile(join(folder, "corvexa.yml"), `processes:\n  flood:\n    command: sh flood.sh\n`);
  await writeFile(join(folder, "flood.sh"), `yes '${LINE.trimEnd()}' | head -c ${bytes}; echo; echo FLOOD-END-$(cat round)\n`);
  const baseEnv = { PATH: process.env.PATH, DISPLAY: `:${xvfb.first}`, DBUS_SESSION_BUS_ADDRESS: bus.first, NO_AT_BRIDGE: "1" };

  async function runApp(round) {
    const home = join(work, `app-${round}`);
    for (const sub of ["home", "data", "cache", "config", "runtime"]) await mkdir(join(home, sub), { recursive: true });
    await chmod(join(home, "runtime"), 0o700);
    await writeFile(join(folder, "round"), `${round}\n`);
    const script = join(home, "bench.js");
    await writeFile(script, pageScript(folder, round));
    const words = await runUntilReport(app, [], {
      ...baseEnv,
      HOME: join(home, "home"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_RUNTIME_DIR: join(home, "runtime"),
      CORVEXA_TEST_LOG: join(home, "log"),
      CORVEXA_TEST_PAGE_SCRIPT: script,
    }, join(home, "log"));
    await rm(home, { recursive: true, force: true });
    if (words[0] !== "page") throw new Error(`the page reported ${words.join(" ")}`);
    if (words[4] !== "tail-ok") throw new Error(`round ${round}: the last screen is not the output's tail (${words.join(" ")})`);
    if (profiling) console.log(`  round ${round} window ${words[1]} ms: ${words.slice(5).join(" ")}`);
    return { ms: Number(words[1]), cols: Number(words[2]), rows: Number(words[3]) };
  }
  async function runPeer(cols, rows) {
    const page = join(work, "peer.html");
    await writeFile(page, peerPage(cols, rows));
    const words = await runUntilReport(floor, [pathToFileURL(page).href], { ...baseEnv, HOME: work });
    if (words[0] !== "peer") throw new Error(`the peer reported ${words.join(" ")}`);
    if (profiling) console.log(`          peer ${words[1]} ms: ${words.slice(2).join(" ")}`);
    return Number(words[1]);
  }

  const appMs = [];
  const peerMs = [];
  let size = null;
  for (let round = 1; round <= rounds; round++) {
    // The peer needs the terminal's size, so the very first run is the application's.
    if (round % 2 || !size) {
      const run = await runApp(round);
      size = { cols: run.cols, rows: run.rows };
      appMs.push(run.ms);
      peerMs.push(await runPeer(size.cols, size.rows));
    } else {
      peerMs.push(await runPeer(size.cols, size.rows));
      appMs.push((await runApp(round)).ms);
    }
  }
  const rate = (ms) => (bytes / 1024 / 1024 / (ms / 1000)).toFixed(1);
  const list = (values) => values.map((ms) => ms.toFixed(0)).join(", ");
  console.log(`terminal_render (real window, WebKitGTK under Xvfb): ${mib} MiB of output, terminal ${size.cols}x${size.rows}, ${rounds} interleaved rounds`);
  console.log(`  window (events -> terminal view): median ${median(appMs).toFixed(0)} ms, ${rate(median(appMs))} MiB/s  [${list(appMs)}]`);
  console.log(`  peer (bytes -> bare xterm.js):    median ${median(peerMs).toFixed(0)} ms, ${rate(median(peerMs))} MiB/s  [${list(peerMs)}]`);
  const ratios = appMs.map((ms, i) => peerMs[i] / ms).sort((a, b) => a - b);
  console.log(`  throughput window/peer: ${(median(peerMs) / median(appMs)).toFixed(2)} (medians); by round min / median / max ${ratios[0].toFixed(2)} / ${median(ratios).toFixed(2)} / ${ratios.at(-1).toFixed(2)}`);
  console.log(`  last screen equals the output's tail in every round`);
  console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after, ${cpus().length} cores`);
} finally {
  for (const child of daemons) child.kill("SIGTERM");
  await rm(work, { recursive: true, force: true });
}
