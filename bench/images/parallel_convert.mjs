#!/usr/bin/env node
// Parallel image work against the one image budget: N `image_convert` calls at once, through the test
// host's bridge, of one small PNG that declares a large grey image (11000x11000, 8-bit grey, about
// 136 KB compressed). For each test host and each N it prints the wall time until every call answered
// (or the ceiling passed), how many answered ok, how many failed with which text, how many did not
// answer within the ceiling, and the peak resident memory of the host's whole process tree (the sum
// of every process's RSS, sampled every 100 ms). Every ok answer's output file is checked: it exists
// and its header says the source's size. Two hosts (e.g. a build of an older commit as the peer) are
// run alternately, case by case, the order swapped on each case; the load average is printed with
// each run, since the other work on the machine moves the times.
//
//   ./scripts/build tested
//   taskset -c 0,1 node bench/images/parallel_convert.mjs [--host PATH]... [--jobs 6,100] [--format jpeg]
//                                                         [--quality 80] [--ceiling-s 400]
//   (default host: build/corvexa-testhost; not part of ./scripts/test)

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { readFileSync, readdirSync } from "node:fs";
import { request } from "node:http";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync, constants } from "node:zlib";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");

function parseArgs(argv) {
  const opts = { hosts: [], jobs: [6, 100], format: "jpeg", quality: 80, ceilingS: 400 };
  for (let i = 0; i < argv.length; ++i) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--host": opts.hosts.push(resolve(value)); ++i; break;
      case "--jobs": opts.jobs = value.split(",").map(Number); ++i; break;
      case "--format": opts.format = value; ++i; break;
      case "--quality": opts.quality = Number(value); ++i; break;
      case "--ceiling-s": opts.ceilingS = Number(value); ++i; break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (opts.hosts.length === 0) opts.hosts.push(join(root, "build", "corvexa-testhost"));
  return opts;
}

// A PNG of `side` x `side` 8-bit grey pixels of one value, every row filtered "none".
function greyPng(side, value) {
  const row = Buffer.alloc(side + 1, value);
  row[0] = 0;
  const raw = Buffer.alloc(row.length * side);
  for (let y = 0; y < side; ++y) row.copy(raw, y * row.length);
  const data = deflateSync(raw, { level: 9, strategy: constants.Z_RLE });
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "latin1");
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])) >>> 0, 0);
    return Buffer.concat([head, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8; // depth
  ihdr[9] = 0; // grey
  return Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), chunk("IHDR", ihdr), chunk("IDAT", data), chunk("IEND", Buffer.alloc(0))]);
}

// Width and height from a JPEG's frame header, a PNG's IHDR or a WebP's VP8/VP8L/VP8X header.
function dimensionsOf(bytes) {
  if (bytes[0] === 0x89 && bytes.toString("latin1", 1, 4) === "PNG") return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let at = 2; at + 9 < bytes.length; ) {
      if (bytes[at] !== 0xff) return null;
      const marker = bytes[at + 1];
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return [bytes.readUInt16BE(at + 7), bytes.readUInt16BE(at + 5)];
      }
      at += 2 + bytes.readUInt16BE(at + 2);
    }
    return null;
  }
  if (bytes.toString("latin1", 0, 4) === "RIFF" && bytes.toString("latin1", 8, 12) === "WEBP") {
    const kind = bytes.toString("latin1", 12, 16);
    if (kind === "VP8X") return [1 + bytes.readUIntLE(24, 3), 1 + bytes.readUIntLE(27, 3)];
    if (kind === "VP8L") {
      const b = bytes.readUInt32LE(21);
      return [1 + (b & 0x3fff), 1 + ((b >>> 14) & 0x3fff)];
    }
    if (kind === "VP8 ") return [bytes.readUInt16LE(26) & 0x3fff, bytes.readUInt16LE(28) & 0x3fff];
  }
  return null;
}

// The resident bytes of `pid` and of every process below it.
function treeRss(pid) {
  let total = 0;
  const stack = [pid];
  while (stack.length > 0) {
    const p = stack.pop();
    try {
      const statm = readFileSync(`/proc/${p}/statm`, "latin1").split(" ");
      total += Number(statm[1]) * 4096;
      for (const task of readdirSync(`/proc/${p}/task`)) {
        const children = readFileSync(`/proc/${p}/task/${task}/children`, "latin1").trim();
        if (children) stack.push(...children.split(" ").map(Number));
      }
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

const loadavg = () => readFileSync("/proc/loadavg", "latin1").trim();

async function startHost(binary, scratch) {
  const home = join(scratch, "home");
  const data = join(scratch, "data");
  await mkdir(home, { recursive: true });
  const child = spawn(binary, ["--data-dir", data, "--home", home], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local", "share") },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ready = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no READY line in 30 s\n${stderr}`)), 30_000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^READY http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+)$/.exec(line);
      m ? res({ port: Number(m[1]), token: m[2] }) : rej(new Error(`unexpected first line: ${line}`));
    });
    child.once("exit", (code, signal) => rej(new Error(`host ended (${code ?? signal}) before READY\n${stderr}`)));
  });
  const exited = new Promise((res) => child.once("exit", (code, signal) => res({ code, signal })));
  return { ...ready, child, exited, stderr: () => stderr };
}

// One bridge call on its own connection, with no client-side time-out.
function invoke(host, cmd, args) {
  const body = JSON.stringify({ cmd, args });
  return new Promise((res) => {
    const req = request(
      {
        host: "127.0.0.1",
        port: host.port,
        path: "/__bridge/invoke",
        method: "POST",
        agent: false,
        headers: { "Content-Type": "application/json", "X-Bridge-Token": host.token, "Content-Length": Buffer.byteLength(body) },
      },
      (r) => {
        let text = "";
        r.setEncoding("utf8");
        r.on("data", (d) => (text += d));
        r.on("end", () => {
          try {
            res({ status: r.statusCode, answer: JSON.parse(text) });
          } catch {
            res({ status: r.statusCode, transport: `unparsable answer: ${text.slice(0, 200)}` });
          }
        });
        r.on("error", (e) => res({ transport: `answer broken off: ${e.message}` }));
      },
    );
    req.on("error", (e) => res({ transport: `request failed: ${e.message}` }));
    req.end(body);
  });
}

async function runCase(binary, jobs, opts, source, scratch) {
  const host = await startHost(binary, join(scratch, "host"));
  const outputs = join(scratch, "out");
  let peak = treeRss(host.child.pid);
  const sampler = setInterval(() => (peak = Math.max(peak, treeRss(host.child.pid))), 100);
  const loadBefore = loadavg();
  const start = performance.now();
  const ceiling = opts.ceilingS * 1000;
  const answers = new Array(jobs).fill(null);
  const times = new Array(jobs).fill(null);
  const calls = Array.from({ length: jobs }, (_, i) =>
    invoke(host, "image_convert", {
      options: { input: source, outputDir: join(outputs, String(i)), format: opts.format, quality: opts.quality, lossless: false },
    }).then((a) => {
      answers[i] = a;
      times[i] = performance.now() - start;
    }),
  );
  let timer;
  await Promise.race([Promise.all(calls), new Promise((res) => (timer = setTimeout(res, ceiling)))]);
  clearTimeout(timer);
  const wall = performance.now() - start;
  clearInterval(sampler);
  const loadAfter = loadavg();
  const alive = host.child.exitCode === null && host.child.signalCode === null;
  host.child.kill("SIGKILL");
  const ended = await host.exited;

  let ok = 0;
  const errors = new Map();
  const wrong = [];
  let unanswered = 0;
  let lastAnswer = 0;
  for (let i = 0; i < jobs; ++i) {
    const a = answers[i];
    if (a === null || times[i] > ceiling) {
      ++unanswered;
      continue;
    }
    lastAnswer = Math.max(lastAnswer, times[i]);
    const text = a.transport ?? (a.answer && "err" in a.answer ? String(a.answer.err) : null);
    if (text !== null) {
      errors.set(text, (errors.get(text) ?? 0) + 1);
      continue;
    }
    const result = a.answer.ok;
    let dims = null;
    try {
      dims = dimensionsOf(await readFile(result.outputPath));
    } catch (e) {
      wrong.push(`#${i}: output unreadable (${e.message})`);
      continue;
    }
    if (!dims || dims[0] !== 11000 || dims[1] !== 11000 || result.width !== 11000 || result.height !== 11000) {
      wrong.push(`#${i}: answer ${result.width}x${result.height}, file ${dims ? dims.join("x") : "without a readable header"}`);
      continue;
    }
    ++ok;
  }
  await rm(scratch, { recursive: true, force: true });
  return { jobs, wall, lastAnswer, ok, errors, wrong, unanswered, peak, loadBefore, loadAfter, alive, ended, stderr: host.stderr() };
}

function print(label, r) {
  const mb = (b) => (b / 1e6).toFixed(0);
  console.log(`${label}  ${r.jobs} at once`);
  console.log(`  wall ${(r.wall / 1000).toFixed(1)} s (last answer at ${(r.lastAnswer / 1000).toFixed(1)} s), peak RSS of the tree ${mb(r.peak)} MB`);
  console.log(`  ok ${r.ok}, errors ${[...r.errors.values()].reduce((a, b) => a + b, 0)}, wrong ${r.wrong.length}, unanswered ${r.unanswered}`);
  for (const [text, n] of r.errors) console.log(`    ${n} x ${JSON.stringify(text)}`);
  for (const w of r.wrong) console.log(`    wrong ${w}`);
  if (!r.alive) console.log(`  the host ended during the run (${r.ended.code ?? r.ended.signal}); its stderr ends: ${r.stderr.slice(-2000)}`);
  console.log(`  load before ${r.loadBefore}; after ${r.loadAfter}`);
}

const opts = parseArgs(process.argv.slice(2));
const work = await mkdtemp(join(tmpdir(), "corvexa-parallel-convert-"));
const source = join(work, "grey.png");
await writeFile(source, greyPng(11000, 128));
console.log(`source: ${source}, ${(await readFile(source)).length} bytes, 11000x11000 grey; format ${opts.format} q${opts.quality}; ceiling ${opts.ceilingS} s`);
try {
  for (const [c, jobs] of opts.jobs.entries()) {
    const order = opts.hosts.map((h, i) => i);
    if (c % 2 === 1) order.reverse();
    for (const i of order) {
      const scratch = await mkdtemp(join(work, "case-"));
      print(`host ${i + 1} (${opts.hosts[i]})`, await runCase(opts.hosts[i], jobs, opts, source, scratch));
    }
  }
} finally {
  await rm(work, { recursive: true, force: true });
}
