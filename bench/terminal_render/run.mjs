#!/usr/bin/env node
// How fast the page shows terminal output that arrives as the core's events, timed as
// window.mjs times the real window: each round registers a project of its own whose command
// prints N MiB of one kind of output (outputs.mjs: long lines, `yes`, a build log, a recursive
// listing, a coloured log), loads that command's page afresh in a tab of its own and waits for its
// terminal view to be bound; the time then runs from the first output written to its emulator until the
// terminal has parsed the last byte, as the peer's clock runs (headless Chromium against the test
// host), and the time from the command's start (its process start and first output's way in) is
// printed beside it. So each page round pays what a first run in the window pays once its output
// flows (its output's path through the core and the event stream, the page's decode,
// acknowledgements and parse) and nothing more: no earlier run's replay on a re-bind. As a peer
// measured in the same run, the same bytes (as the pty hands them on) are written straight into
// xterm.js of the same size on a blank page, its terminal focused as the page's is, also loaded afresh for each round (so neither side runs on script earlier rounds warmed up, as in the window bench, whose
// rounds start both programs anew); its time runs from the first write until the emulator has
// parsed the last byte. The two runs alternate (page, peer, then peer, page, ...) so that the
// machine's load hits both; the ratio of each round (peer time / page time) is printed as
// min / median / max, a row per kind. After every run of the page, its last screen must equal
// the tail of the command's output, text and colours, or the bench fails. Prints both rates in
// MiB/s, their ratio, the processor seconds each side's processes used (the core's beside the
// page: all of them share the cores the bench is pinned to), how many writes the page's emulator
// took the output in (the peer's are 64 KiB each), how long it waited with nothing to parse, how
// many requests the page made of the core meanwhile (its acknowledgements) and how long their calls
// held its thread, the ratio of the renderers' processor time (page / peer) by round and the
// machine's load; a closing table gives every kind's ratios as min / median / max with the
// processor's model and vector width. With --threads, the renderers' processor time is
// also printed by thread (main, compositor, raster and collector pool, the event stream's worker).
// BENCH_STYLE=CSS adds that style sheet to each page once loaded, to weigh a style on the same build.
//
// With --memory, one command prints N MiB (default 1024) through the page alone, and the memory of
// the command, the core and the page is sampled as it runs: each must stay bounded, whatever N.
// The page's script heap and renderers are also read before the flood, at its peak and a while
// after it (AFTER_S seconds, default 10; the heap once more after a forced collection): what
// the page still holds once the flood is over.
//
// With --profile, the main thread of the page and of the peer's page is sampled (the CDP
// profiler) through one more run of each kind, and the functions that took the most are printed;
// beside each, the engine's own count of the main thread's task, script, style and layout time; with
// --profile-out=DIR the profiles are also written there (KIND-page.cpuprofile, KIND-peer.cpuprofile).
//
//   ./scripts/build && node bench/terminal_render/run.mjs [MiB] [rounds] [--kind=K,...]   (default 20, 3, every kind)
//   node bench/terminal_render/run.mjs --memory [MiB] [--kind=K]                       (default 1024, long)
//   taskset -c 6,7 node bench/terminal_render/run.mjs 20 5    pinned to two cores: both sides inherit them
//   node bench/terminal_render/run.mjs 10 7 --kind=compiler,ansi --threads

import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp } from "../../frontend/e2e/harness.mjs";
import { cpuSeconds, machineLine, printSummary, residentMiB, threadSeconds } from "./proc.mjs";
import { KINDS, asPtyBytes, endMarker, expectedTail, makeOutput, styledRows, tailDifference, trailer } from "./outputs.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const flags = process.argv.slice(2).filter((a) => a.startsWith("--"));
const args = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const memoryMode = flags.includes("--memory");
// --profile-out=DIR (with --profile or --trace) also writes each profile (and trace) to DIR, to open
// in the engine's tools.
const profileOut = flags.find((f) => f.startsWith("--profile-out="))?.slice("--profile-out=".length);
// --trace (with or instead of --profile) also records the engine's trace through the profiled runs
// and prints the self time of the events on the page's main thread (script, style, layout, paint,
// the frame's other steps, messages, collection), a row per event.
const tracing = flags.includes("--trace");
const profiling = flags.includes("--profile") || profileOut !== undefined || tracing;
const kindFlag = flags.find((f) => f.startsWith("--kind="))?.slice("--kind=".length);
const kinds = kindFlag ? kindFlag.split(",") : memoryMode ? ["long"] : KINDS;
const mib = Math.max(1, Number(args[0] ?? (memoryMode ? 1024 : 20)));
const rounds = memoryMode ? 1 : Math.max(1, Number(args[1] ?? 3));
const afterSeconds = Number(process.env.AFTER_S ?? 10);
const outputs = Object.fromEntries(kinds.map((kind) => [kind, makeOutput(kind, mib * 1024 * 1024)]));

const TRACE_CATEGORIES = ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "blink", "cc", "loading"];

// Ends the trace of a CDP session and answers its events.
async function traceEvents(cdp) {
  const complete = new Promise((done) => cdp.once("Tracing.tracingComplete", done));
  await cdp.send("Tracing.end");
  const { stream } = await complete;
  let text = "";
  for (;;) {
    const { data, eof, base64Encoded } = await cdp.send("IO.read", { handle: stream, size: 1 << 20 });
    text += base64Encoded ? Buffer.from(data, "base64").toString("utf8") : data;
    if (eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

// The busiest renderer main thread of a trace and the self time of its events by name, largest
// first: each complete event's time less that of the events nested in it.
function mainThreadTime(events) {
  const names = new Map(events.filter((e) => e.ph === "M" && e.name === "thread_name").map((e) => [`${e.pid}:${e.tid}`, e.args.name]));
  const busy = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (e.ph === "X" && names.get(key) === "CrRendererMain") busy.set(key, (busy.get(key) ?? 0) + (e.dur ?? 0));
  }
  const thread = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
  const own = events.filter((e) => e.ph === "X" && `${e.pid}:${e.tid}` === thread && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let total = 0;
  for (const e of own) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) self.set(parent.name, self.get(parent.name) - Math.min(e.dur, parent.ts + parent.dur - e.ts) / 1000);
    else total += e.dur / 1000;
    self.set(e.name, (self.get(e.name) ?? 0) + e.dur / 1000);
    stack.push(e);
  }
  return { thread, total, rows: [...self].sort((a, b) => b[1] - a[1]) };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const folder = await mkdtemp(join(tmpdir(), "corvexa-bench-term-"));
const app = await startApp({ path: "/" });
const loadBefore = loadavg()[0];
try {
  const { bridge } = app;
  let page = app.page;
  // The node side's own recorder of every event is not part of the page's path.
  app.events.close();
  for (const kind of kinds) await writeFile(join(folder, `${kind}.out`), outputs[kind].data);

  // A project of its own for round `round`, its command trusted and its page freshly loaded with
  // the terminal view bound to the command's process, which has never run: the state the window
  // bench's page is in when its timer starts. Each round ends with its own marker.
  async function prepare(kind, round) {
    const dir = join(folder, `round-${kind}-${round}`);
    await mkdir(dir);
    await writeFile(join(dir, "corvexa.yml"), `processes:\n  flood:\n    command: sh flood.sh\n`);
    const print = outputs[kind].command(join(folder, `${kind}.out`));
    await writeFile(join(dir, "flood.sh"), `${print}; echo; echo ${endMarker(round)}\n`);
    const project = (await bridge.invoke("project_add", { path: dir })).ok;
    const sync = await bridge.invoke("project_sync_corvexa", { projectId: project.id });
    if (sync.err) throw new Error(sync.err);
    const listed = (await bridge.invoke("project_list")).ok.find((p) => p.id === project.id);
    const command = listed.commands.find((c) => c.name === "flood");
    await bridge.invoke("command_trust", { projectId: project.id, commandId: command.id });
    // A fresh load, so the page's lists include the project just registered behind its back, in a
    // tab of its own as the peer's: a page loaded into the last round's tab shares its renderer
    // process and would pay for collecting that round's emulator (tens of thousands of buffers).
    const target = new URL(`/projects/${project.id}/command/${command.id}`, app.host.origin);
    target.searchParams.set("token", app.host.token);
    const last = page;
    page = await app.browser.context.newPage();
    await last.close();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(target.toString());
    await page.locator(`[data-testid="terminal-view"][data-ready="${command.processId}"]`).waitFor({ timeout: 20000 });
    if (process.env.BENCH_STYLE) await page.addStyleTag({ content: process.env.BENCH_STYLE });
    return { projectId: project.id, command };
  }

  // Processor seconds of the processes each run keeps busy: the core (the test host and the
  // command's processes below it), the browser's renderers (the page and its workers), the rest
  // of the browser.
  const processName = (cmd) => (cmd.includes("corvexa-testhost") ? "core" : cmd.includes("--type=renderer") ? "renderer" : cmd.includes("chromium") ? "browser" : null);
  // With --threads, the renderers' processor time is also kept by thread (main, compositor, workers).
  const byThread = flags.includes("--threads");
  const cpuNow = async () => ({
    ...(await cpuSeconds([process.pid], processName)),
    ...(byThread ? { threads: await threadSeconds([process.pid], (cmd) => cmd.includes("--type=renderer")) } : {}),
  });
  const cpuSince = async (start) =>
    Object.fromEntries(
      Object.entries(await cpuNow()).map(([k, v]) => [
        k,
        k === "threads" ? Object.fromEntries(Object.entries(v).map(([t, s]) => [t, s - (start.threads?.[t] ?? 0)])) : v - (start[k] ?? 0),
      ]),
    );
  const threadText = (runs) => {
    const sum = {};
    for (const r of runs) for (const [t, s] of Object.entries(r.threads ?? {})) sum[t] = (sum[t] ?? 0) + s / runs.length;
    return Object.entries(sum).filter(([, s]) => s >= 0.02).sort((a, b) => b[1] - a[1]).map(([t, s]) => `${t} ${s.toFixed(2)}`).join(", ");
  };
  const cpuText = (runs) => ["renderer", "browser", "core"].map((k) => `${k} ${(runs.reduce((sum, r) => sum + (r[k] ?? 0), 0) / runs.length).toFixed(1)}`).join(", ");

  const terminalSize = () =>
    page.evaluate(() => {
      const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
      return { cols: term.cols, rows: term.rows };
    });
  let size = null;

  async function runPage(kind, round, { prepared = null, firstOutputMs = [], shownMs = [], writes = [], requests = [], requestMs = [], starved = [], profile = null, cpu = [] } = {}) {
    const { projectId, command } = prepared ?? (await prepare(kind, round));
    size ??= await terminalSize();
    // When the first output reaches the emulator, in the page's clock from just before the start:
    // printed beside the times to tell the start's share from the stream's. The time from that
    // first write until the emulator has parsed the last byte is the peer's clock: it starts at
    // the peer's first write and ends with its last parse.
    await page.evaluate(() => {
      const term = document.querySelector('[data-testid="terminal-view"]').corvexaTerminal;
      const write = term.write.bind(term);
      window.benchFirstOutput = null;
      window.benchFirstWrite = null;
      window.benchLastParsed = null;
      window.benchStarted = performance.now();
      window.benchWrites = 0;
      window.benchRequests = 0;
      window.benchRequestMs = 0;
      const fetch = window.fetch.bind(window);
      window.fetch = (...request) => {
        window.benchRequests++;
        const start = performance.now();
        try {
          return fetch(...request);
        } finally {
          window.benchRequestMs += performance.now() - start;
        }
      };
      // Time the emulator had nothing to parse between its first write and its last: waiting for
      // output on its way (the core held back, the stream, the worker, a busy thread).
      window.benchStarved = 0;
      let unparsed = 0;
      term.write = (data, done) => {
        const now = performance.now();
        window.benchFirstWrite ??= now;
        window.benchFirstOutput ??= now - window.benchStarted;
        window.benchWrites++;
        if (unparsed++ === 0 && window.benchLastParsed !== null) window.benchStarved += now - window.benchLastParsed;
        return write(data, () => {
          window.benchLastParsed = performance.now();
          unparsed--;
          done?.();
        });
      };
    });
    if (profile) await profile.start();
    const cpuAtStart = await cpuNow();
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
      endMarker(round),
      { polling: 20, timeout: 600000 },
    );
    const ms = performance.now() - started;
    cpu.push(await cpuSince(cpuAtStart));
    if (profile) await profile.stop();
    firstOutputMs.push(await page.evaluate(() => window.benchFirstOutput));
    shownMs.push(await page.evaluate(() => window.benchLastParsed - window.benchFirstWrite));
    writes.push(await page.evaluate(() => window.benchWrites));
    requests.push(await page.evaluate(() => window.benchRequests));
    requestMs.push(await page.evaluate(() => window.benchRequestMs));
    starved.push(await page.evaluate(() => window.benchStarved));
    const rows = await page.evaluate(
      `(${styledRows.toString()})(document.querySelector('[data-testid="terminal-view"]').corvexaTerminal)`,
    );
    const wrong = tailDifference(rows, expectedTail(outputs[kind].data, round));
    if (wrong) throw new Error(`${kind} round ${round}: the last screen is not the output's tail: ${wrong}`);
    for (;;) {
      const info = (await bridge.invoke("process_get", { id: command.processId })).ok;
      if (!["starting", "running", "stopping"].includes(info?.lifecycleState)) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    return ms;
  }

  // The peer: the same bytes straight into xterm.js on a blank page of the same size, with the
  // same renderer and scroll-back as the terminal view, and focused as the view is. Like the command's page, it is a page
  // loaded afresh for each round, so neither side runs on script the earlier rounds warmed up.
  // It is fed what the pty hands on (every "\n" as "\r\n") and the command's trailer, in 64 KiB
  // writes like the pty's reads; its bytes are in the page before the clock starts.
  const runPeer = async (kind, round, { profile = null, cpu = [] } = {}) => {
    const fed = Buffer.concat([asPtyBytes(outputs[kind].data), asPtyBytes(Buffer.from(trailer(round)))]);
    const blank = await app.browser.context.newPage();
    // The bytes go to the page in pieces: one body of many tens of MiB through the browser's route
    // closes the page.
    const piece = 8 * 1024 * 1024;
    await blank.route("http://bench.invalid/**", (route) => {
      const url = new URL(route.request().url());
      if (url.pathname === "/bytes") {
        const from = Number(url.searchParams.get("from"));
        return route.fulfill({ body: fed.subarray(from, from + piece), contentType: "application/octet-stream" });
      }
      return route.fulfill({ body: '<!doctype html><div id="t" style="width:1200px;height:700px"></div>', contentType: "text/html" });
    });
    await blank.setViewportSize({ width: 1280, height: 800 });
    await blank.goto("http://bench.invalid/");
    await blank.addStyleTag({ path: join(root, "frontend/node_modules/@xterm/xterm/css/xterm.css") });
    await blank.addScriptTag({ path: join(root, "frontend/node_modules/@xterm/xterm/lib/xterm.js") });
    if (profile) await profile.start(blank);
    // Read once the bytes are in the page: the fetch below is the peer's only work before its clock.
    await blank.evaluate(
      async ({ length, piece }) => {
        const bytes = new Uint8Array(length);
        for (let from = 0; from < length; from += piece)
          bytes.set(new Uint8Array(await (await fetch(`/bytes?from=${from}`)).arrayBuffer()), from);
        window.benchBytes = bytes;
      },
      { length: fed.length, piece },
    );
    const cpuAtStart = await cpuNow();
    const ms = await blank.evaluate(
      async ({ cols, rows }) => {
        const bytes = window.benchBytes;
        const term = new window.Terminal({ cols, rows, scrollback: 50000 });
        term.open(document.getElementById("t"));
        // Focused, as the page's terminal is once bound: both sides then move the input box that
        // follows the cursor.
        term.focus();
        if (document.activeElement !== term.textarea) throw new Error("the peer's terminal did not take the focus");
        const written = () => new Promise((done) => term.write("", done));
        const start = performance.now();
        // The emulator drops input beyond its own backlog limit, so the writer waits for it to
        // catch up every 4 MiB, as any producer of this much output must.
        let sinceWait = 0;
        for (let from = 0; from < bytes.length; from += 65536) {
          const piece = bytes.subarray(from, from + 65536);
          term.write(piece);
          sinceWait += piece.length;
          if (sinceWait >= 4 * 1024 * 1024) {
            sinceWait = 0;
            await written();
          }
        }
        await written();
        return performance.now() - start;
      },
      size ??= await terminalSize(),
    );
    cpu.push(await cpuSince(cpuAtStart));
    if (profile) await profile.stop();
    await blank.close();
    return ms;
  };

  if (memoryMode) {
    // Sampled twice a second while the command prints: the command (its shell, yes and head), the
    // core, and the page (its script heap and the browser's renderer processes).
    const kind = kinds[0];
    const bytes = outputs[kind].data.length;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const prepared = await prepare(kind, 1);
    const { command } = prepared;
    const pageMemory = async () => {
      const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
      return {
        heap: metrics.JSHeapUsedSize / 1024 / 1024,
        renderer: await residentMiB([process.pid], (cmd) => cmd.includes("--type=renderer")),
      };
    };
    await new Promise((r) => setTimeout(r, 2000));
    const before = await pageMemory();
    const samples = [];
    let running = true;
    const sampler = (async () => {
      while (running) {
        const info = (await bridge.invoke("process_get", { id: command.processId })).ok;
        samples.push({
          command: info?.pid ? await residentMiB([info.pid]) : 0,
          core: await residentMiB([app.host.process.pid], (cmd) => cmd.includes("corvexa-testhost")),
          ...(await pageMemory()),
        });
        await new Promise((r) => setTimeout(r, 500));
      }
    })();
    const ms = await runPage(kind, 1, { prepared });
    running = false;
    await sampler;
    await new Promise((r) => setTimeout(r, afterSeconds * 1000));
    const after = await pageMemory();
    await cdp.send("HeapProfiler.collectGarbage");
    const collected = await pageMemory();
    const fields = ["command", "core", "heap", "renderer"];
    const tenth = Math.max(1, Math.floor(samples.length / 10));
    const mean = (list, f) => list.reduce((sum, x) => sum + x[f], 0) / list.length;
    console.log(`terminal_render --memory: ${(bytes / 1048576).toFixed(0)} MiB of ${kind} output through the page in ${(ms / 1000).toFixed(0)} s, ${samples.length} samples`);
    console.log(`  ${"".padEnd(26)} ${"max".padStart(9)} ${"first 10%".padStart(10)} ${"last 10%".padStart(10)}  (MiB)`);
    const names = { command: "command (sh, yes, head)", core: "core (test host)", heap: "page script heap", renderer: "browser renderers" };
    for (const f of fields) {
      const max = Math.max(...samples.map((x) => x[f]));
      console.log(`  ${names[f].padEnd(26)} ${max.toFixed(1).padStart(9)} ${mean(samples.slice(0, tenth), f).toFixed(1).padStart(10)} ${mean(samples.slice(-tenth), f).toFixed(1).padStart(10)}`);
    }
    console.log(`  ${"".padEnd(26)} ${"before".padStart(9)} ${"peak".padStart(10)} ${`after ${afterSeconds} s`.padStart(10)} ${"after gc".padStart(9)}  after/before  (MiB)`);
    for (const f of ["heap", "renderer"]) {
      const peak = Math.max(before[f], ...samples.map((x) => x[f]));
      console.log(`  ${names[f].padEnd(26)} ${before[f].toFixed(1).padStart(9)} ${peak.toFixed(1).padStart(10)} ${after[f].toFixed(1).padStart(10)} ${collected[f].toFixed(1).padStart(9)}  ${(after[f] / before[f]).toFixed(2)}`);
    }
    console.log(`  last screen equals the output's tail`);
    console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after, ${cpus().length} cores`);
  }

  // The main thread of the page and of the peer's page, each sampled through one run: self time
  // per function, largest first.
  async function profileRun(kind) {
    const profiler = () => {
      let cdp = null;
      // The engine's own counts of the main thread's work (style, layout, script, tasks).
      const metrics = async () =>
        Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map(({ name, value }) => [name, value]));
      const profile = {
        async start(target = page) {
          cdp = await target.context().newCDPSession(target);
          await cdp.send("Performance.enable");
          profile.metricsBefore = await metrics();
          if (tracing) await cdp.send("Tracing.start", { transferMode: "ReturnAsStream", traceConfig: { includedCategories: TRACE_CATEGORIES } });
          await cdp.send("Profiler.enable");
          await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
          await cdp.send("Profiler.start");
        },
        async stop() {
          profile.result = (await cdp.send("Profiler.stop")).profile;
          if (tracing) profile.trace = await traceEvents(cdp);
          const after = await metrics();
          profile.metrics = Object.fromEntries(Object.entries(after).map(([k, v]) => [k, v - (profile.metricsBefore[k] ?? 0)]));
          await cdp.detach();
        },
      };
      return profile;
    };
    const ofPage = profiler();
    const ofPeer = profiler();
    const pageRun = await runPage(kind, 1000, { profile: ofPage });
    const peerRun = await runPeer(kind, 1000, { profile: ofPeer });
    const table = ({ result }) => {
      const byId = new Map(result.nodes.map((n) => [n.id, n]));
      const self = new Map();
      for (const id of result.samples) {
        const { functionName, url, lineNumber } = byId.get(id).callFrame;
        const key = `${functionName || "(anonymous)"} ${url.split("/").pop()}:${lineNumber + 1}`;
        self.set(key, (self.get(key) ?? 0) + 1);
      }
      const ms = (result.endTime - result.startTime) / 1000 / result.samples.length;
      return [...self].sort((a, b) => b[1] - a[1]).map(([key, count]) => [key, count * ms]);
    };
    for (const [name, run, profile] of [["page", pageRun, ofPage], ["peer", peerRun, ofPeer]]) {
      if (profileOut) await writeFile(join(profileOut, `${kind}-${name}.cpuprofile`), JSON.stringify(profile.result));
      if (profileOut && profile.trace) await writeFile(join(profileOut, `${kind}-${name}.trace.json`), JSON.stringify(profile.trace));
      console.log(`  profile of one ${kind} run of the ${name} (${run.toFixed(0)} ms), self time of its main thread:`);
      for (const [key, ms] of table(profile).slice(0, 14)) console.log(`    ${ms.toFixed(0).padStart(6)} ms  ${key}`);
      const m = profile.metrics;
      const sec = (name) => `${(m[name] * 1000).toFixed(0)} ms`;
      if (profile.trace) {
        const { thread, total, rows } = mainThreadTime(profile.trace);
        console.log(`    trace of the renderer's main thread (${thread}), ${total.toFixed(0)} ms in events, self time by event:`);
        for (const [event, ms] of rows.slice(0, 16)) console.log(`    ${ms.toFixed(0).padStart(6)} ms  ${event}`);
      }
      console.log(
        `    main thread: tasks ${sec("TaskDuration")}, script ${sec("ScriptDuration")}, style ${sec("RecalcStyleDuration")} ` +
          `(${m.RecalcStyleCount} recalcs), layout ${sec("LayoutDuration")} (${m.LayoutCount} layouts)`,
      );
    }
  }

  const rate = (bytes, ms) => (bytes / 1024 / 1024 / (ms / 1000)).toFixed(1);
  const list = (values) => values.map((ms) => ms.toFixed(0)).join(", ");
  const summary = [];
  for (const kind of memoryMode ? [] : kinds) {
    const pageMs = [];
    const peerMs = [];
    const firstOutputMs = [];
    const shownMs = [];
    const writes = [];
    const requests = [];
    const requestMs = [];
    const starved = [];
    const pageCpu = [];
    const peerCpu = [];
    for (let round = 1; round <= rounds; round++) {
      if (round % 2) {
        pageMs.push(await runPage(kind, round, { firstOutputMs, shownMs, writes, requests, requestMs, starved, cpu: pageCpu }));
        peerMs.push(await runPeer(kind, round, { cpu: peerCpu }));
      } else {
        peerMs.push(await runPeer(kind, round, { cpu: peerCpu }));
        pageMs.push(await runPage(kind, round, { firstOutputMs, shownMs, writes, requests, requestMs, starved, cpu: pageCpu }));
      }
    }
    const bytes = outputs[kind].data.length;
    console.log(`terminal_render ${kind}: ${(bytes / 1048576).toFixed(1)} MiB of output, terminal ${size.cols}x${size.rows}, ${rounds} interleaved rounds`);
    console.log(`  processor: ${await machineLine()}; both sides on the cores this bench was given`);
    console.log(`  page (events -> terminal view), first byte to last shown: median ${median(shownMs).toFixed(0)} ms, ${rate(bytes, median(shownMs))} MiB/s  [${list(shownMs)}]`);
    console.log(`  peer (bytes -> bare xterm.js),  first byte to last shown: median ${median(peerMs).toFixed(0)} ms, ${rate(bytes, median(peerMs))} MiB/s  [${list(peerMs)}]`);
    console.log(`  page from the command's start (its process start included): median ${median(pageMs).toFixed(0)} ms  [${list(pageMs)}]`);
    const ratios = shownMs.map((ms, i) => peerMs[i] / ms).sort((a, b) => a - b);
    const startRatios = pageMs.map((ms, i) => peerMs[i] / ms).sort((a, b) => a - b);
    const firsts = [...firstOutputMs].sort((a, b) => a - b);
    console.log(`  page's first output reached its terminal after min / median / max ${firsts[0].toFixed(0)} / ${median(firsts).toFixed(0)} / ${firsts.at(-1).toFixed(0)} ms (process start included, as in the window)`);
    const written = median(writes);
    console.log(`  the page's emulator took the output in a median ${written} writes of ${(bytes / written / 1024).toFixed(1)} KiB on average (the peer's: 64 KiB)`);
    console.log(`  the page's emulator waited with nothing to parse for a median ${median(starved).toFixed(0)} ms  [${list(starved)}]`);
    console.log(`  the page made a median ${median(requests)} requests of the core from the command's start (acknowledgements and any other call), their calls taking its thread ${median(requestMs).toFixed(0)} ms`);
    console.log(`  throughput page/peer, both from the first byte given to the emulator: ${(median(peerMs) / median(shownMs)).toFixed(2)} (medians); by round min / median / max ${ratios[0].toFixed(2)} / ${median(ratios).toFixed(2)} / ${ratios.at(-1).toFixed(2)}`);
    console.log(`  the page's time from the command's start against the peer's: by round min / median / max ${startRatios[0].toFixed(2)} / ${median(startRatios).toFixed(2)} / ${startRatios.at(-1).toFixed(2)}`);
    console.log(`  processor seconds per round, from the start to the last byte shown: page ${cpuText(pageCpu)}; peer ${cpuText(peerCpu)}`);
    if (byThread) console.log(`  renderer processor seconds by thread per round: page ${threadText(pageCpu)}; peer ${threadText(peerCpu)}`);
    const cpuRatios = pageCpu.map((c, i) => (c.renderer ?? 0) / (peerCpu[i].renderer ?? 0)).sort((a, b) => a - b);
    console.log(`  renderer processor time page/peer (same bytes, so per MiB too), by round min / median / max ${cpuRatios[0].toFixed(2)} / ${median(cpuRatios).toFixed(2)} / ${cpuRatios.at(-1).toFixed(2)}`);
    console.log(`  last screen equals the output's tail in every round`);
    summary.push({ kind, ratios, cpuRatios });
    if (profiling) await profileRun(kind);
    console.log(`  load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} now, ${cpus().length} cores`);
  }
  if (summary.length > 0) await printSummary("headless page", summary, `${loadBefore.toFixed(1)} -> ${loadavg()[0].toFixed(1)}`);
} finally {
  await app.close();
  await rm(folder, { recursive: true, force: true });
}
