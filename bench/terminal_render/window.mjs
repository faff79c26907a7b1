#!/usr/bin/env node
// How fast the real window shows terminal output, against a bare xterm.js page in a bare WebKitGTK
// view (bench-terminal-floor), both under a private Xvfb: the engine users see. The application
// runs with a page script (the test hook CORVEXA_TEST_PAGE_SCRIPT) that registers a project whose
// command prints N MiB of one kind of output (outputs.mjs: long lines, `yes`, a build log, a
// recursive listing, a coloured log), opens the command's page, starts it and logs the time from
// the first byte written to its emulator until it has parsed the last (the peer's clock; the time from
// the command's start is printed beside it), and whether the last screen equals the
// output's tail, text and colours. The peer writes the same bytes (as the pty hands them on) into
// xterm.js of the same size with the same renderer and scroll-back, its terminal focused as the
// window's is. Each round starts both afresh;
// the rounds alternate (app, peer, then peer, app, ...) so the machine's load hits both, and the
// medians are compared, a row per kind. Prints both rates in MiB/s, their ratio, the processor
// seconds each side's processes used from the start to the last byte shown (the page process, the
// main process, the network process), the ratio of the page processes' processor time by round and
// the load.
//
// With --memory, each side runs once per kind, and the resident memory of its page process
// (WebKitWebProcess) is read before the flood, at its peak and AFTER_S seconds (default 10) after
// the last byte was shown; the peer's "before" holds its input, which it lets go at the end.
//
//   ./scripts/build && node bench/terminal_render/window.mjs [MiB] [rounds] [--kind=K,...]   (default 20, 3, every kind)
//   node bench/terminal_render/window.mjs 20 --memory [--kind=yes]
//   taskset -c 6,7 node bench/terminal_render/window.mjs 20 5    pinned to two cores: both sides inherit them
//   node bench/terminal_render/window.mjs 20 3 --profile   also where each page's main thread spends the run:
//       the emulator's parse and its row rendering, the event batches' handling (decode and the
//       listeners, parse excluded), writes, acknowledgements and their round trips, and how long
//       the emulator waited with nothing to parse (starved); the instrumentation costs a little

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cpuSeconds, machineLine, printSummary, residentMiB } from "./proc.mjs";
import { startSession, windowHome } from "../window-session.mjs";
import { KINDS, asPtyBytes, endMarker, expectedTail, makeOutput, styledRows, tailDifference, trailer } from "./outputs.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const flags = process.argv.slice(2).filter((a) => a.startsWith("--"));
const args = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const mib = Math.max(1, Number(args[0] ?? 20));
const profiling = flags.includes("--profile");
const memoryMode = flags.includes("--memory");
const rounds = memoryMode ? 1 : Math.max(1, Number(args[1] ?? 3));
const kindFlag = flags.find((f) => f.startsWith("--kind="))?.slice("--kind=".length);
const kinds = kindFlag ? kindFlag.split(",") : KINDS;
const afterSeconds = Number(process.env.AFTER_S ?? 10);
const outputs = Object.fromEntries(kinds.map((kind) => [kind, makeOutput(kind, mib * 1024 * 1024)]));
const app = process.env.CORVEXA_APP ?? join(root, "build", "corvexa-test-window");
const floor = process.env.CORVEXA_TERMINAL_FLOOR ?? join(root, "build", "bench", "terminal_render", "bench-terminal-floor");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `program` until its report turns up, in its standard output or, given `log`, in that file
// (the application's test log, where a page's "opened" link lands); answers the report's words.
// Links to bench.invalid/mark/NAME are marks on the way, each passed to `onMark` once, with the
// program's pid. Before the program is ended, `atEnd` runs with its pid.
function runUntilReport(program, args, env, log = null, { limitMs = Number(process.env.BENCH_LIMIT_MS ?? 900000), onMark = () => {}, atEnd = async () => {} } = {}) {
  return new Promise((done, failed) => {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => finish(new Error(`${program} reported nothing within ${limitMs} ms`)), limitMs);
    const poll = setInterval(async () => {
      if (log) look(await readFile(log, "utf8").catch(() => ""));
    }, 100);
    let finished = false;
    const marked = new Set();
    function look(text) {
      for (const [, link, title] of text.matchAll(/https:\/\/bench\.invalid\/mark\/(\S+)|^MARK (\S+)$/gm)) {
        const mark = link ?? title;
        if (!marked.has(mark)) {
          marked.add(mark);
          onMark(mark, child.pid);
        }
      }
      const match = /BENCH ([^\n]+)|https:\/\/bench\.invalid\/(?!mark\/)(\S+)/.exec(text);
      if (match) finish(null, (match[1] ?? match[2]).trim().split(/[/ ]/));
    }
    async function finish(error, words) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      clearInterval(poll);
      if (!error) await atEnd(child.pid).catch(() => {});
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
  // Each acknowledgement's round trip: while one is unanswered the view sends no other, and a
  // core holding its reader for it leaves the emulator nothing to parse.
  const acksSent = new Map();
  p.ackWait = 0;
  p.ackWaitMax = 0;
  document.addEventListener("corvexa:invoke", (event) => {
    const detail = String(event.detail);
    if (!detail.includes('"process_ack_output"')) return;
    p.acks++;
    acksSent.set(JSON.parse(detail).id, performance.now());
  });
  document.addEventListener("corvexa:reply", (event) => {
    const id = JSON.parse(event.detail).id;
    const sent = acksSent.get(id);
    if (sent === undefined) return;
    acksSent.delete(id);
    const waited = performance.now() - sent;
    p.ackWait += waited;
    p.ackWaitMax = Math.max(p.ackWaitMax, waited);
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
    return `parse=${ms(p.parse)}ms/${p.parses} render=${ms(p.render)}ms/${p.renders} events=${ms(p.events)}ms/${p.batches} writes=${p.writes} first-write=${ms(firstWrite ?? 0)}ms starved=${ms(p.starved - (firstWrite ?? 0))}ms acks=${p.acks} ack-wait=${ms(p.ackWait)}ms/max-${ms(p.ackWaitMax)}ms frames=${p.frames}`;
  };
}

// The in-page half: drives the application's own bridge through its documented page protocol.
// In memory mode it marks the moments the node side reads the page process's memory at: bound
// and settled, started, and shown plus the wait.
function pageScript(folder, round, expected) {
  return `const profileTerminal = ${profiling ? profileTerminal.toString() : "null"};
const styledRows = ${styledRows.toString()};
const tailDifference = ${tailDifference.toString()};
(${async function bench(folder, round, marker, expected, memory, afterMs) {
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
      if (memory) {
        await sleep(3000);
        await report("mark/ready");
        await sleep(500);
      }
      // The node side reads the processor time spent so far at this mark.
      await report("mark/start");
      await sleep(300);
      const profile = profileTerminal?.(term);
      // The peer's clock: from the first byte written to the emulator until it has parsed the last.
      let firstWrite = null;
      let lastParsed = null;
      const write = term.write.bind(term);
      term.write = (data, done) => {
        firstWrite ??= performance.now();
        return write(data, () => {
          lastParsed = performance.now();
          done?.();
        });
      };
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
      const wrong = tailDifference(styledRows(term), expected);
      if (memory) {
        await report("mark/shown");
        await sleep(afterMs);
      }
      const shownMs = lastParsed - firstWrite;
      await report(`page ${ms.toFixed(0)} ${term.cols} ${term.rows} ${wrong ? "tail-WRONG " + encodeURIComponent(wrong.slice(0, 300)) : "tail-ok"} ${shownMs.toFixed(0)}${profile ? " " + profile() : ""}`);
    } catch (error) {
      report(`error/${encodeURIComponent(String(error))}`);
    }
  }})(${JSON.stringify(folder)}, ${round}, ${JSON.stringify(endMarker(round))}, ${JSON.stringify(expected)}, ${memoryMode}, ${afterSeconds * 1000});`;
}

// The peer's page reads its bytes from the file beside it before the clock starts, and writes
// them in 64 KiB pieces, as the pty's reads come.
function peerPage(cols, rows, bytesFile) {
  const xterm = pathToFileURL(join(root, "frontend/node_modules/@xterm/xterm")).href;
  return `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="${xterm}/css/xterm.css">
<script src="${xterm}/lib/xterm.js"></script></head><body><div id="t" style="width:1200px;height:700px"></div><script>
addEventListener("load", async () => {
  let bytes = await new Promise((done, failed) => {
    const request = new XMLHttpRequest();
    request.open("GET", ${JSON.stringify(pathToFileURL(bytesFile).href)});
    request.responseType = "arraybuffer";
    request.onload = () => done(new Uint8Array(request.response));
    request.onerror = () => failed(new Error("the peer's bytes could not be read"));
    request.send();
  });
  const term = new Terminal({ cols: ${cols}, rows: ${rows}, scrollback: 50000 });
  term.open(document.getElementById("t"));
  // Focused, as the page's terminal is once bound: both sides then move the input box that follows
  // the cursor.
  term.focus();
  if (document.activeElement !== term.textarea) {
    document.title = "BENCH unfocused: the peer's terminal did not take the focus";
    return;
  }
  const profile = (${profiling ? profileTerminal.toString() : "null"})?.(term);
  const written = () => new Promise((done) => term.write("", done));
  document.title = "MARK start";
  await new Promise((r) => setTimeout(r, 300));
  const start = performance.now();
  // The emulator drops input beyond its own backlog limit, so the writer waits every 4 MiB.
  let sinceWait = 0;
  for (let from = 0; from < bytes.length; from += 65536) {
    const piece = bytes.subarray(from, from + 65536);
    term.write(piece);
    sinceWait += piece.length;
    if (sinceWait >= 4 * 1024 * 1024) { sinceWait = 0; await written(); }
  }
  await written();
  const ms = performance.now() - start;
  if (${memoryMode}) {
    // What the page holds a while after the flood, its input let go.
    bytes = null;
    document.title = "MARK shown";
    await new Promise((r) => setTimeout(r, ${afterSeconds * 1000}));
  }
  document.title = "BENCH peer " + ms.toFixed(0) + (profile ? " " + profile() : "");
});
</script></body></html>`;
}

// Which of a run's processes a command line is, for the processor time by process.
const processName = (cmd) =>
  cmd.includes("WebKitWebProcess") ? "page" : cmd.includes("WebKitNetworkProcess") ? "network" : /corvexa-test-window|bench-terminal-floor/.test(cmd) ? "main" : null;
const since = (start, end) => Object.fromEntries(Object.entries(end).map(([k, v]) => [k, v - (start[k] ?? 0)]));
const cpuText = (by) => ["page", "main", "network"].map((k) => `${k} ${(by[k] ?? 0).toFixed(1)}`).join(", ");

// The resident memory of the page process below `pid`, four times a second until `memory.done`.
async function sample(memory, pid) {
  while (!memory.done) {
    memory.samples.push(await residentMiB([pid], (cmd) => cmd.includes("WebKitWebProcess")));
    await new Promise((r) => setTimeout(r, 250));
  }
}

const work = await mkdtemp(join(tmpdir(), "corvexa-bench-window-"));
const daemons = [];
const loadBefore = loadavg()[0];
try {
  const session = await startSession("1600x1000");
  daemons.push(...session.daemons);
  const { baseEnv } = session;
  const folder = join(work, "project");
  await mkdir(folder);
  await writeFile(join(folder, "corvexa.yml"), `processes:\n  flood:\n    command: sh flood.sh\n`);
  for (const kind of kinds) await writeFile(join(work, `${kind}.out`), outputs[kind].data);

  async function runApp(kind, round) {
    const home = join(work, `app-${round}`);
    const homeEnv = await windowHome(home);
    await writeFile(join(folder, "flood.sh"), `${outputs[kind].command(join(work, `${kind}.out`))}; echo; echo ${endMarker(round)}\n`);
    const script = join(home, "bench.js");
    await writeFile(script, pageScript(folder, round, expectedTail(outputs[kind].data, round)));
    // In memory mode: the page process's resident memory, four times a second, with the marks.
    const memory = { samples: [], marks: {} };
    let cpu = {};
    let sampling = null;
    let cpuAtStart = {};
    const onMark = (mark, pid) => {
      if (mark === "start") cpuAtStart = cpuSeconds([pid], processName);
      memory.marks[mark] = memory.samples.length;
      if (mark === "ready") sampling ??= sample(memory, pid);
    };
    const words = await runUntilReport(app, [], {
      ...baseEnv,
      ...homeEnv,
      CORVEXA_TEST_LOG: join(home, "log"),
      CORVEXA_TEST_PAGE_SCRIPT: script,
    }, join(home, "log"), { onMark, atEnd: async (pid) => (cpu = since(await cpuAtStart, await cpuSeconds([pid], processName))) });
    memory.done = true;
    await sampling;
    await rm(home, { recursive: true, force: true });
    if (words[0] !== "page") throw new Error(`the page reported ${words.join(" ")}`);
    if (words[4] !== "tail-ok") throw new Error(`${kind} round ${round}: the last screen is not the output's tail (${decodeURIComponent(words.slice(4).join(" "))})`);
    if (profiling) console.log(`  round ${round} window ${words[5]} ms (${words[1]} ms from the start): ${words.slice(6).join(" ")}`);
    return { ms: Number(words[5]), fromStart: Number(words[1]), cols: Number(words[2]), rows: Number(words[3]), memory, cpu };
  }
  async function runPeer(kind, round, cols, rows) {
    const page = join(work, "peer.html");
    const bytesFile = join(work, "peer.bytes");
    await writeFile(bytesFile, Buffer.concat([asPtyBytes(outputs[kind].data), asPtyBytes(Buffer.from(trailer(round)))]));
    await writeFile(page, peerPage(cols, rows, bytesFile));
    let cpu = {};
    let cpuAtStart = {};
    const memory = { samples: [], marks: {} };
    let sampling = null;
    const words = await runUntilReport(floor, [pathToFileURL(page).href], { ...baseEnv, HOME: work }, null, {
      onMark: (mark, pid) => {
        memory.marks[mark] = memory.samples.length;
        if (mark !== "start") return;
        cpuAtStart = cpuSeconds([pid], processName);
        sampling ??= sample(memory, pid);
      },
      atEnd: async (pid) => (cpu = since(await cpuAtStart, await cpuSeconds([pid], processName))),
    });
    memory.done = true;
    await sampling;
    if (words[0] !== "peer") throw new Error(`the peer reported ${words.join(" ")}`);
    if (profiling) console.log(`          peer ${words[1]} ms: ${words.slice(2).join(" ")}`);
    return { ms: Number(words[1]), cpu, memory };
  }

  const rate = (bytes, ms) => (bytes / 1024 / 1024 / (ms / 1000)).toFixed(1);
  const list = (values) => values.map((ms) => ms.toFixed(0)).join(", ");
  let size = null;
  const summary = [];
  for (const kind of kinds) {
    const bytes = outputs[kind].data.length;
    if (memoryMode) {
      const run = await runApp(kind, 1);
      size ??= { cols: run.cols, rows: run.rows };
      const peer = await runPeer(kind, 1, size.cols, size.rows);
      console.log(`terminal_render --memory (real window): ${(bytes / 1048576).toFixed(1)} MiB of ${kind} output in ${(run.ms / 1000).toFixed(1)} s (peer ${(peer.ms / 1000).toFixed(1)} s)`);
      for (const [name, { samples, marks }, first] of [["window", run.memory, "ready"], ["peer", peer.memory, "start"]]) {
        const before = samples[marks[first]] ?? samples[0];
        const peak = Math.max(...samples);
        const after = samples.at(-1);
        console.log(`  ${name.padEnd(6)} page process (WebKitWebProcess) resident: before ${before.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, ${afterSeconds} s after the last byte was shown ${after.toFixed(0)} MiB (after/before ${(after / before).toFixed(2)})`);
      }
      console.log(`  last screen equals the output's tail`);
      console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} now, ${cpus().length} cores`);
      continue;
    }
    const appRuns = [];
    const peerRuns = [];
    for (let round = 1; round <= rounds; round++) {
      // The peer needs the terminal's size, so the very first run is the application's.
      if (round % 2 || !size) {
        const run = await runApp(kind, round);
        size = { cols: run.cols, rows: run.rows };
        appRuns.push(run);
        peerRuns.push(await runPeer(kind, round, size.cols, size.rows));
      } else {
        peerRuns.push(await runPeer(kind, round, size.cols, size.rows));
        appRuns.push(await runApp(kind, round));
      }
    }
    const appMs = appRuns.map((r) => r.ms);
    const peerMs = peerRuns.map((r) => r.ms);
    // Processor seconds per process, summed over the rounds: what each side's run cost the machine.
    const cpuSum = (runs) => runs.reduce((sum, { cpu }) => {
      for (const [k, v] of Object.entries(cpu)) sum[k] = (sum[k] ?? 0) + v / runs.length;
      return sum;
    }, {});
    console.log(`terminal_render ${kind} (real window, WebKitGTK under Xvfb): ${(bytes / 1048576).toFixed(1)} MiB of output, terminal ${size.cols}x${size.rows}, ${rounds} interleaved rounds`);
    console.log(`  processor: ${await machineLine()}; both sides on the cores this bench was given`);
    const startMs = appRuns.map((r) => r.fromStart);
    console.log(`  window (events -> terminal view), first byte to last shown: median ${median(appMs).toFixed(0)} ms, ${rate(bytes, median(appMs))} MiB/s  [${list(appMs)}]`);
    console.log(`  peer (bytes -> bare xterm.js),    first byte to last shown: median ${median(peerMs).toFixed(0)} ms, ${rate(bytes, median(peerMs))} MiB/s  [${list(peerMs)}]`);
    console.log(`  window from the command's start (its process start included): median ${median(startMs).toFixed(0)} ms  [${list(startMs)}]`);
    const ratios = appMs.map((ms, i) => peerMs[i] / ms).sort((a, b) => a - b);
    const startRatios = startMs.map((ms, i) => peerMs[i] / ms).sort((a, b) => a - b);
    console.log(`  throughput window/peer, both from the first byte given to the emulator: ${(median(peerMs) / median(appMs)).toFixed(2)} (medians); by round min / median / max ${ratios[0].toFixed(2)} / ${median(ratios).toFixed(2)} / ${ratios.at(-1).toFixed(2)}`);
    console.log(`  the window's time from the command's start against the peer's: by round min / median / max ${startRatios[0].toFixed(2)} / ${median(startRatios).toFixed(2)} / ${startRatios.at(-1).toFixed(2)}`);
    console.log(`  processor seconds per round, from the start to the last byte shown: window ${cpuText(cpuSum(appRuns))}; peer ${cpuText(cpuSum(peerRuns))}`);
    const cpuRatios = appRuns.map((r, i) => (r.cpu.page ?? 0) / (peerRuns[i].cpu.page ?? 0)).sort((a, b) => a - b);
    console.log(`  page process's processor time window/peer (same bytes, so per MiB too), by round min / median / max ${cpuRatios[0].toFixed(2)} / ${median(cpuRatios).toFixed(2)} / ${cpuRatios.at(-1).toFixed(2)}`);
    console.log(`  last screen equals the output's tail in every round`);
    summary.push({ kind, ratios, cpuRatios });
    console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} now, ${cpus().length} cores`);
  }
  if (summary.length > 0) await printSummary("real window", summary, `${loadBefore.toFixed(1)} -> ${loadavg()[0].toFixed(1)}`);
} finally {
  for (const child of daemons) child.kill("SIGTERM");
  await rm(work, { recursive: true, force: true });
}
