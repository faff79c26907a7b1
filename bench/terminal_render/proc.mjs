// Resident memory and processor time of process trees, from /proc, for the terminal benches.

import { readdir, readFile } from "node:fs/promises";

// The processes `pids` and everything below them.
async function tree(pids) {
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
  return found;
}

/** Resident memory in MiB of the processes `pids` and everything below them whose command line `match`es. */
export async function residentMiB(pids, match = () => true) {
  let kib = 0;
  for (const pid of await tree(pids)) {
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

/**
 * Processor seconds (user and system) the live processes of `pids`' trees have used so far, by
 * the name `name` gives each command line (null: not counted).
 */
export async function cpuSeconds(pids, name) {
  const ticks = 100; // USER_HZ on Linux
  const by = {};
  for (const pid of await tree(pids)) {
    try {
      const label = name((await readFile(`/proc/${pid}/cmdline`, "utf8")).replace(/\0/g, " "));
      if (!label) continue;
      const stat = await readFile(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      by[label] = (by[label] ?? 0) + (Number(fields[11]) + Number(fields[12])) / ticks;
    } catch {
      // gone meanwhile
    }
  }
  return by;
}

/**
 * Processor seconds the threads of the live processes of `pids`' trees whose command line
 * `match`es have used so far, by thread name (the engine names its threads: the page's main
 * thread, its compositor, workers, raster threads).
 */
export async function threadSeconds(pids, match) {
  const ticks = 100;
  const by = {};
  for (const pid of await tree(pids)) {
    try {
      if (!match((await readFile(`/proc/${pid}/cmdline`, "utf8")).replace(/\0/g, " "))) continue;
      for (const tid of await readdir(`/proc/${pid}/task`)) {
        const stat = await readFile(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/[\d-]+$/, "");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        by[name] = (by[name] ?? 0) + (Number(fields[11]) + Number(fields[12])) / ticks;
      }
    } catch {
      // gone meanwhile
    }
  }
  return by;
}

/**
 * The machine a figure was measured on, as the native benches print it: the processor's model as
 * the kernel names it and the widest vector instructions it offers ("AMD EPYC (AVX2), 15 cores").
 */
export async function machineLine() {
  const info = await readFile("/proc/cpuinfo", "utf8").catch(() => "");
  const model = /^model name\s*:\s*(.+)$/m.exec(info)?.[1]?.trim() ?? "unknown";
  const flags = new Set((/^flags\s*:\s*(.+)$/m.exec(info)?.[1] ?? "").split(/\s+/));
  const vectors = flags.has("avx512f") && flags.has("avx512vl") ? "AVX-512" : flags.has("avx2") ? "AVX2" : flags.has("sse4_1") ? "SSE4.1" : "SSE2";
  const cores = (info.match(/^processor\s*:/gm) ?? []).length;
  return `${model} (${vectors}), ${cores} cores`;
}

/**
 * The closing table of a run: for each kind, the throughput ratio (peer time / ours) and our
 * processor time against the peer's, each by round as min / median / max (lists sorted), so every
 * kind's figures stand together with the machine and its load.
 */
export async function printSummary(side, rows, load) {
  const mmm = (sorted) => `${sorted[0].toFixed(2)} / ${sorted[Math.floor(sorted.length / 2)].toFixed(2)} / ${sorted.at(-1).toFixed(2)}`;
  console.log(`terminal_render summary (${side} against bare xterm.js), ${await machineLine()}, load ${load}:`);
  console.log(`  ${"kind".padEnd(10)} ${"throughput min / median / max".padEnd(30)} processor time min / median / max`);
  for (const { kind, ratios, cpuRatios } of rows) console.log(`  ${kind.padEnd(10)} ${mmm(ratios).padEnd(30)} ${mmm(cpuRatios)}`);
}
