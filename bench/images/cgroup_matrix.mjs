#!/usr/bin/env node
// Image work of the test host under real memory cgroups: for each limit, work and number of jobs at
// once (and, with --sibling, beside another process of the same cgroup that holds that many MiB),
// a fresh host is started inside a cgroup of its own, the jobs are sent at once through its bridge
// on a photo with a camera photo's detail (bench_job_memory --make-photo: 8000x6000 by default, a
// baseline JPEG at quality 92 with 4:2:0 chroma), and one line is printed: whether the host still
// runs, the kernel's OOM kills in the cgroup, the cgroup's peak (memory.max_usage_in_bytes, or
// memory.peak) against its limit, and per job its answer (ok with its time, or the error text) in
// the order they answered. With --sources, the photo is also given in file shapes whose header lies
// far in (bench_job_memory --make-source): an uncompressed TIFF with its directory after the pixels,
// a JPEG with 1.1 MB of APP15 segments before its frame header, a binary PPM with a 1.1 MB comment in
// its header, and an ICO whose one entry is the photo as a PNG; "jpeg-prog420" and "jpeg-prog444" are
// the photo as a progressive JPEG (quality 90, 4:2:0 chroma or none subsampled); "grey-png" is a grey PNG of soft
// gradients instead of the photo (a tiny file for many pixels). A version 1 memory folder is used where the process has one, else version
// 2's `memory.max` where the unified hierarchy offers the memory controller. Needs root.
//
//   ./scripts/build && node bench/images/cgroup_matrix.mjs [--host PATH] [--limits 768M,1G,1.2G,1.5G,2G]
//       [--works webp,webp-lossless,avif,png,jpeg,resize-webp] [--jobs 1,2,4] [--sibling 0,300]
//       [--size 8000x6000] [--quality 80] [--ceiling-s 900] [--sources jpeg,tiff,jpeg-app,ppm-comment,ico-png,grey-png,jpeg-prog420,jpeg-prog444]
//   (not part of ./scripts/test: the whole matrix takes hours, a 48 MP AVIF about a minute)

import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, rmdirSync } from "node:fs";
import { request } from "node:http";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");

function parseArgs(argv) {
  const opts = {
    host: join(root, "build", "corvexa-testhost"),
    limits: ["768M", "1G", "1.2G", "1.5G", "2G"],
    works: ["webp", "webp-lossless", "avif", "png", "jpeg", "resize-webp"],
    jobs: [1, 2, 4],
    sibling: [0, 300],
    size: "8000x6000",
    quality: 80,
    ceilingS: 900,
    sources: ["jpeg"],
  };
  for (let i = 0; i < argv.length; ++i) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--host": opts.host = resolve(value); break;
      case "--limits": opts.limits = value.split(","); break;
      case "--works": opts.works = value.split(","); break;
      case "--jobs": opts.jobs = value.split(",").map(Number); break;
      case "--sibling": opts.sibling = value.split(",").map(Number); break;
      case "--size": opts.size = value; break;
      case "--quality": opts.quality = Number(value); break;
      case "--ceiling-s": opts.ceilingS = Number(value); break;
      case "--sources": opts.sources = value.split(","); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
    ++i;
  }
  return opts;
}

const MiB = 1024 * 1024;
function bytesOf(text) {
  const m = /^([\d.]+)([MG])$/.exec(text);
  if (!m) throw new Error(`a limit is a number of M or G: ${text}`);
  return Math.round(Number(m[1]) * (m[2] === "G" ? 1024 : 1) * MiB);
}

// The cgroup folder the test makes children in: the process's own memory cgroup.
function memoryParent() {
  const lines = readFileSync("/proc/self/cgroup", "latin1").split("\n");
  const v1 = lines.map((l) => l.split(":")).find((f) => f.length >= 3 && f[1].split(",").includes("memory"));
  if (v1 && existsSync("/sys/fs/cgroup/memory")) return { v1: true, path: join("/sys/fs/cgroup/memory", v1.slice(2).join(":")) };
  const v2 = lines.find((l) => l.startsWith("0::"));
  for (const base of ["/sys/fs/cgroup", "/sys/fs/cgroup/unified"]) {
    if (v2 && existsSync(join(base, "cgroup.controllers")) && readFileSync(join(base, "cgroup.controllers"), "latin1").includes("memory")) {
      return { v1: false, path: join(base, v2.slice(3)) };
    }
  }
  throw new Error("no memory cgroup hierarchy with the memory controller");
}

function makeCgroup(parent, name, limit) {
  const path = join(parent.path, name);
  mkdirSync(path);
  if (parent.v1) {
    writeFileSync(join(path, "memory.limit_in_bytes"), String(limit));
    try {
      writeFileSync(join(path, "memory.memsw.limit_in_bytes"), String(limit));
    } catch {
      // no swap accounting
    }
  } else {
    writeFileSync(join(path, "memory.max"), String(limit));
    writeFileSync(join(path, "memory.swap.max"), "0");
  }
  const read = (file) => readFileSync(join(path, file), "latin1");
  return {
    path,
    peak: () => Number(read(parent.v1 ? "memory.max_usage_in_bytes" : "memory.peak")),
    ooms: () => {
      const text = read(parent.v1 ? "memory.oom_control" : "memory.events");
      return Number(/oom_kill (\d+)/.exec(text)?.[1] ?? 0);
    },
    remove: () => {
      for (let i = 0; i < 50; ++i) {
        try {
          rmdirSync(path);
          return;
        } catch {
          execFileSync("sleep", ["0.1"]);
        }
      }
    },
  };
}

// Starts `argv` born inside the cgroup: a shell moves itself in and then becomes the program.
function spawnInside(group, argv, options) {
  return spawn("/bin/sh", ["-c", `echo $$ > '${group.path}/cgroup.procs' && exec "$@"`, "sh", ...argv], options);
}

async function startHost(binary, group, scratch) {
  const home = join(scratch, "home");
  mkdirSync(home, { recursive: true });
  const child = spawnInside(group, [binary, "--data-dir", join(scratch, "data"), "--home", home], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local", "share") },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((res) => child.once("exit", (code, signal) => res({ code, signal })));
  const ready = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no READY line in 30 s\n${stderr}`)), 30_000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^READY http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+)$/.exec(line);
      m ? res({ port: Number(m[1]), token: m[2] }) : rej(new Error(`unexpected first line: ${line}`));
    });
  });
  return { ...ready, child, exited };
}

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
            res(JSON.parse(text));
          } catch {
            res({ lost: `unparsable answer: ${text.slice(0, 120)}` });
          }
        });
        r.on("error", (e) => res({ lost: e.message }));
      },
    );
    req.on("error", (e) => res({ lost: e.message }));
    req.end(body);
  });
}

function call(work, photo, out, quality) {
  if (work === "resize-webp") {
    return ["image_resize", { options: { input: photo, outputDir: out, mode: "percent", percent: 150, format: "webp", quality } }];
  }
  const lossless = work === "webp-lossless";
  return ["image_convert", { options: { input: photo, outputDir: out, format: lossless ? "webp" : work, quality, lossless } }];
}

async function runCase(opts, parent, source, photo, limitText, work, jobs, siblingMiB, scratch) {
  const limit = bytesOf(limitText);
  const group = makeCgroup(parent, `corvexa-matrix-${process.pid}`, limit);
  let sibling = null;
  try {
    if (siblingMiB > 0) {
      // Holds its memory, touched, until it is killed.
      sibling = spawnInside(group, [process.execPath, "-e", `globalThis.b = Buffer.alloc(${siblingMiB * MiB}, 1); console.log("held"); setInterval(() => {}, 1000);`], {
        stdio: ["ignore", "pipe", "ignore"],
      });
      await new Promise((res) => createInterface({ input: sibling.stdout }).once("line", res));
    }
    const host = await startHost(opts.host, group, join(scratch, "host"));
    const started = performance.now();
    const answers = [];
    const calls = Array.from({ length: jobs }, (_, i) => {
      const [cmd, args] = call(work, photo, join(scratch, "out", String(i)), opts.quality);
      return invoke(host, cmd, args).then((a) => answers.push({ a, s: (performance.now() - started) / 1000 }));
    });
    let timer;
    await Promise.race([Promise.all(calls), new Promise((res) => (timer = setTimeout(res, opts.ceilingS * 1000)))]);
    clearTimeout(timer);
    // Read from /proc: the exit of a host the kernel killed may not have reached this process yet.
    const alive = (() => {
      try {
        return readFileSync(`/proc/${host.child.pid}/stat`, "latin1").split(") ")[1][0] !== "Z";
      } catch {
        return false;
      }
    })();
    const peak = group.peak();
    const ooms = group.ooms();
    host.child.kill("SIGKILL");
    await host.exited;
    const texts = answers.map(({ a, s }) => ("ok" in a ? `ok ${s.toFixed(0)} s` : "err" in a ? `"${a.err}"` : `lost: ${a.lost}`));
    while (texts.length < jobs) texts.push("no answer");
    const fits = peak < limit ? "under" : "AT LIMIT";
    console.log(
      `${limitText.padEnd(5)} ${source.padEnd(11)} ${work.padEnd(13)} x${jobs} sibling ${String(siblingMiB).padStart(3)} MiB | ` +
        `${alive ? "running" : "KILLED "} oom_kill ${ooms} | peak ${Math.round(peak / MiB)} MiB ${fits} | ${texts.join("; ")}`,
    );
  } finally {
    if (sibling) {
      sibling.kill("SIGKILL");
      await new Promise((res) => (sibling.exitCode !== null || sibling.signalCode !== null ? res() : sibling.once("exit", res)));
    }
    rmSync(join(scratch, "out"), { recursive: true, force: true });
    group.remove();
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const parent = memoryParent();
  const scratch = mkdtempSync(join(tmpdir(), "corvexa-matrix-"));
  try {
    const [w, h] = opts.size.split("x");
    const maker = join(root, "build", "bench", "images", "bench_job_memory");
    const extensions = {
      jpeg: "jpg", tiff: "tiff", "jpeg-app": "jpg", "ppm-comment": "ppm", "ico-png": "ico", "grey-png": "png",
      "jpeg-prog420": "jpg", "jpeg-prog444": "jpg",
    };
    const photos = {};
    for (const source of opts.sources) {
      if (!(source in extensions)) throw new Error(`unknown source ${source}`);
      photos[source] = join(scratch, `photo-${source}.${extensions[source]}`);
      if (source === "jpeg") execFileSync(maker, ["--make-photo", photos[source], w, h]);
      else execFileSync(maker, ["--make-source", photos[source], w, h, source]);
      console.log(`${source}: ${opts.size} photo of ${(readFileSync(photos[source]).length / MiB).toFixed(1)} MiB`);
    }
    console.log(`host ${opts.host}; cgroup v${parent.v1 ? 1 : 2} under ${parent.path}`);
    for (const source of opts.sources) {
      for (const limit of opts.limits) {
        for (const work of opts.works) {
          for (const jobs of opts.jobs) {
            for (const sibling of opts.sibling) await runCase(opts, parent, source, photos[source], limit, work, jobs, sibling, scratch);
          }
        }
      }
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

await main();
