#!/usr/bin/env node
// jq `.` on large documents through the real window's bridge (WebKitGTK under a private Xvfb), as
// the playground sends what the user pasted: the page builds the document, calls jq_eval through
// the window's page protocol and checks the pretty text that comes back. Each size starts the
// window afresh, so every figure is that of one call in a window that held nothing large before.
// Prints, per size: the call's time seen by the page, the peak resident memory of the window's own
// process (its VmHWM: the bridge's end in the core, the dispatcher, the answer's text) and of its
// page process (VmHWM: the page's strings and the engine's copies), and the largest resident
// memory seen of its jq helper (sampled every 50 ms), each also as a multiple of the document's
// size; the jq command line's time on the same document, and the ratio of the two in each round
// (the command line's time over the window's: above 1 the window is the quicker).
//
// Two document shapes: "strings" (default), an array of 1 MiB strings whose pretty form is as long
// as the document, so that a 1 GiB document means a 1 GiB answer (and libjq holds it in about its
// own size); "records", the small objects of bench/jq, whose pretty form (and libjq's value) is
// several times the document's size.
//
//   ./scripts/build && taskset -c 0,1 node bench/jq/window.mjs [MB,MB,...] [strings|records]
//   (default sizes 10,100,1024; both the window and the jq command line inherit the pinning; a run
//   stops when the machine's available memory falls below BENCH_RESERVE_MIB, default 2048;
//   BENCH_ROUNDS rounds per size, default 3, print min / median / max and the ratio of each round;
//   the call waits BENCH_SETTLE_MS, default 2000, for the page to finish starting; BENCH_PLAIN_CALL=1
//   writes the whole call as JSON, the form the bridge also takes, to compare with a build before
//   the text apart)

import { spawn, spawnSync } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startSession, windowHome } from "../window-session.mjs";
import { createWriteStream } from "node:fs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const sizes = (process.argv[2] ?? "10,100,1024").split(",").map(Number).filter((n) => n > 0);
const shape = process.argv[3] ?? "strings";
const rounds = Math.max(1, Number(process.env.BENCH_ROUNDS ?? 3));
// How long the page may go on starting before the call (BENCH_SETTLE_MS).
const settleMs = Number(process.env.BENCH_SETTLE_MS ?? 2000);
if (!["strings", "records"].includes(shape)) throw new Error(`unknown shape ${shape}`);
const app = process.env.CORVEXA_APP ?? join(root, "build", "corvexa-test-window");
const MB = 1e6;
// The memory a run leaves the machine at least (BENCH_RESERVE_MIB, default 2048); below it the run stops.
const reserve = Number(process.env.BENCH_RESERVE_MIB ?? 2048) * 1048576;

// The document of about `bytes` bytes, made the same way in the page and here (for the jq command
// line): a unit repeated, so the page makes it in moments and without a copy per item.
function makeDocument(bytes, shape) {
  const unit = shape === "strings"
    ? `"${"0123456789abcdef".repeat(65536)}"`
    : '{"id":1,"name":"user 1","tags":["a","b","c"],"score":1.5,"active":true},' +
      '{"id":2,"name":"user 2","tags":["a","b","c"],"score":2.5,"active":false}';
  const count = Math.max(1, Math.ceil(bytes / (unit.length + 1)));
  return { unit, count };
}

function pageScript(bytes) {
  return `(${async function bench(bytes, shape, makeDocument, plain, settle) {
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
        // As the page's transport writes a call (callText in transport-window.ts): the longest text
        // over 1 MiB apart after the head, any other over 16 Mi characters in escaped slices.
        const entries = Object.entries(args);
        let raw;
        for (const [key, value] of entries) {
          if (typeof value === "string" && value.length > 1 << 20 && (raw === undefined || value.length > args[raw].length)) raw = key;
        }
        // BENCH_PLAIN_CALL=1: the whole call as JSON, the form the bridge also takes (for comparison).
        if (plain) raw = undefined;
        const slices = (text) => {
          let out = '"';
          for (let at = 0; at < text.length; at += 1 << 24) out += JSON.stringify(text.slice(at, at + (1 << 24))).slice(1, -1);
          return `${out}"`;
        };
        const members = entries
          .filter(([key]) => key !== raw)
          .map(([key, value]) => `${JSON.stringify(key)}:${typeof value === "string" && value.length > 1 << 24 ? slices(value) : JSON.stringify(value)}`);
        const rest = `${JSON.stringify(cmd)},"args":{${members.join(",")}}}`;
        const detail = raw === undefined
          ? `{"id":${id},"cmd":${rest}`
          : `{"id":${id},"raw":${JSON.stringify(raw)},"cmd":${rest}\n${args[raw]}`;
        document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail }));
      });
    const report = (words) => invoke("opener|open_url", { url: `https://bench.invalid/${words.replace(/ /g, "/")}` });
    try {
      // The bridge's own script runs first; this one runs once the document is parsed. The call waits
      // for the page to finish starting (its own first calls, chunks and paints), as a document
      // pasted by a user comes after it, so that the figure is the call's alone.
      await new Promise((settled) => setTimeout(settled, settle));
      const { unit, count } = makeDocument(bytes, shape);
      let input = `[${`${unit},`.repeat(count - 1)}${unit}]`;
      const size = input.length;
      const started = performance.now();
      let output = await invoke("jq_eval", { program: ".", input });
      const ms = performance.now() - started;
      input = null;
      const ok = Array.isArray(output) && output.length === 1 && typeof output[0] === "string" &&
        output[0].startsWith("[\n  ") && output[0].endsWith("\n]");
      const length = ok ? output[0].length : 0;
      output = null;
      await report(`page ${ms.toFixed(0)} ${size} ${length} ${ok ? "ok" : "WRONG"}`);
    } catch (error) {
      await report(`error ${encodeURIComponent(String(error))}`);
    }
  }})(${bytes}, ${JSON.stringify(shape)}, ${makeDocument.toString()}, ${process.env.BENCH_PLAIN_CALL === "1"}, ${settleMs});`;
}

const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;
const status = async (pid) => readFile(`/proc/${pid}/status`, "utf8").catch(() => "");
const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) * 1024;
const comm = async (pid) => (await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "")).trim();

// Every process below `pid`, through the kernel's lists of children of each thread.
async function descendants(pid) {
  const found = [];
  const tasks = await readdir(`/proc/${pid}/task`).catch(() => []);
  for (const task of tasks) {
    const text = await readFile(`/proc/${pid}/task/${task}/children`, "utf8").catch(() => "");
    for (const child of text.split(" ").filter(Boolean).map(Number)) found.push(child, ...(await descendants(child)));
  }
  return found;
}

// One window, one call; answers the page's report and the memory figures.
async function runWindow(work, baseEnv, bytes) {
  const home = join(work, "app");
  const homeEnv = await windowHome(home);
  const script = join(home, "bench.js");
  await writeFile(script, pageScript(bytes));
  const log = join(home, "log");
  const child = spawn(app, [], {
    env: {
      ...baseEnv,
      ...homeEnv,
      CORVEXA_TEST_LOG: log,
      CORVEXA_TEST_PAGE_SCRIPT: script,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err = (err + d).slice(-4000)));
  const peaks = { window: 0, page: 0, helper: 0 };
  let exited = false;
  child.once("exit", () => (exited = true));
  const limit = Date.now() + Number(process.env.BENCH_LIMIT_MS ?? 900000);
  let words = null;
  try {
    while (!words) {
      if (exited) throw new Error(`the window ended before its report\n${err}`);
      if (Date.now() > limit) throw new Error(`no report within the limit\n${err}`);
      // A shared machine's other work must not meet the out-of-memory killer because of a bench.
      const available = field(await readFile("/proc/meminfo", "utf8"), "MemAvailable");
      if (available < reserve) throw new Error(`stopped: the machine had ${mib(available)} left (window ${mib(peaks.window)}, page ${mib(peaks.page)}, helper ${mib(peaks.helper)})`);
      peaks.window = Math.max(peaks.window, field(await status(child.pid), "VmHWM"));
      for (const pid of await descendants(child.pid)) {
        const name = await comm(pid);
        const text = await status(pid);
        if (name.startsWith("WebKitWebProces")) peaks.page = Math.max(peaks.page, field(text, "VmHWM"));
        else if (!name.startsWith("WebKit")) peaks.helper = Math.max(peaks.helper, field(text, "VmRSS"));
      }
      const match = /https:\/\/bench\.invalid\/(\S+)/.exec(await readFile(log, "utf8").catch(() => ""));
      if (match) words = match[1].split("/");
      else await new Promise((r) => setTimeout(r, 50));
    }
  } finally {
    child.kill("SIGTERM");
    if (!exited) await new Promise((r) => child.once("exit", r));
    await rm(home, { recursive: true, force: true });
  }
  if (words[0] !== "page") throw new Error(`the page reported ${decodeURIComponent(words.slice(1).join(" "))}`);
  if (words[4] !== "ok") throw new Error(`the answer is not the document's pretty form (${words.join(" ")})`);
  return { ms: Number(words[1]), size: Number(words[2]), output: Number(words[3]), ...peaks };
}

// `jq . FILE > /dev/null` on the same document: its time and peak resident memory.
async function runTool(work, bytes) {
  const file = join(work, "document.json");
  const { unit, count } = makeDocument(bytes, shape);
  const out = createWriteStream(file);
  const write = (text) => new Promise((r) => (out.write(text) ? r() : out.once("drain", r)));
  await write("[");
  for (let i = 0; i < count; i++) await write(i + 1 < count ? `${unit},` : unit);
  await write("]");
  await new Promise((r) => out.end(r));
  const started = process.hrtime.bigint();
  const run = spawnSync("/usr/bin/time", ["-f", "%M", "jq", ".", file], {
    encoding: "utf8",
    stdio: ["ignore", "ignore", "pipe"],
  });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  await rm(file, { force: true });
  if (run.status !== 0) return null;
  return { ms, peak: Number(run.stderr.trim().split("\n").at(-1)) * 1024 };
}

const work = await mkdtemp(join(tmpdir(), "corvexa-bench-jq-window-"));
const daemons = [];
try {
  const session = await startSession("1600x1000");
  daemons.push(...session.daemons);
  const baseEnv = session.baseEnv;
  console.log(`jq '.' through the real window's bridge (WebKitGTK under Xvfb), ${shape} documents, one call per fresh window, ` +
    `${rounds} rounds per size, window and jq command line taking turns to go first` +
    `${process.env.BENCH_PLAIN_CALL === "1" ? ", calls written as plain JSON" : ""}`);
  const spread = (values, digits = 0) => {
    const sorted = [...values].sort((a, b) => a - b);
    return `${sorted[0].toFixed(digits)} / ${sorted[Math.floor(sorted.length / 2)].toFixed(digits)} / ${sorted.at(-1).toFixed(digits)}`;
  };
  for (const size of sizes) {
    const loads = [loadavg()[0]];
    const windows = [];
    const tools = [];
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? ["window", "tool"] : ["tool", "window"];
      for (const side of order) {
        if (side === "window") windows.push(await runWindow(work, baseEnv, size * MB));
        else tools.push(await runTool(work, size * MB));
      }
      loads.push(loadavg()[0]);
    }
    const run = windows[0];
    const times = (bytes) => (bytes / run.size).toFixed(2);
    const peak = (key) => Math.max(...windows.map((w) => w[key]));
    console.log(`  ${(run.size / MB).toFixed(0)} MB document, ${(run.output / MB).toFixed(0)} MB answer (min / median / max):`);
    console.log(`    window ${spread(windows.map((w) => w.ms))} ms; peak resident: window process ${mib(peak("window"))} (${times(peak("window"))}x), ` +
      `page process ${mib(peak("page"))} (${times(peak("page"))}x), jq helper ${mib(peak("helper"))} (${times(peak("helper"))}x)`);
    if (tools.every(Boolean)) {
      const toolPeak = Math.max(...tools.map((t) => t.peak));
      console.log(`    jq command line ${spread(tools.map((t) => t.ms))} ms, peak ${mib(toolPeak)} (${times(toolPeak)}x)`);
      // Each round's own pair: how many times as fast as the jq command line the window is.
      console.log(`    ratio (jq command line / window, per round) ${spread(windows.map((w, i) => tools[i].ms / w.ms), 2)}x`);
    } else {
      console.log("    jq command line failed");
    }
    console.log(`    load average ${spread(loads, 1)}`);
  }
  console.log(`  ${cpus().length} cores on the machine`);
} finally {
  for (const child of daemons) child.kill("SIGTERM");
  await rm(work, { recursive: true, force: true });
}
