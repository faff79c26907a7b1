#!/usr/bin/env node
// What the real window costs at rest with an overlay open: the command palette (blurred backdrop,
// focused query field) and a dialog (the shortcuts help), each open with nothing typed, against the
// same window with nothing open, and with nothing open but a bare text field focused (its caret
// blinking: the engine's own floor for a focused field), and the page switcher (a backdrop blur) over
// the home page and over such a field, all measured in the same run. The window
// (WebKitGTK under a private Xvfb) runs with a page script (the test hook CORVEXA_TEST_PAGE_SCRIPT)
// that waits for the home page, opens the overlay and reports; the bench lets it settle, then reads
// the processor time of the window's page process (and its main process) from /proc over a
// stretch. At scale 1 (1200×800) and at scale 2 (GDK_SCALE=2, HiDPI). The rounds alternate the
// states (closed, field, palette, dialog, switcher, switcher-field, then reversed, ...) so the
// machine's load hits each; prints min / median / max of the page process's share of a core per
// state, of each overlay's ratio to its peer measured in the same round, and the load.
//
//   ./scripts/build tested && taskset -c 2,3 node bench/palette_rest/window.mjs [rounds] [seconds]
//   (default 3 rounds of 8 s; CORVEXA_APP=<path> measures another build's window, e.g. one built
//   before a change; CORVEXA_BENCH_STATES=palette,field and CORVEXA_BENCH_SCALES=2 measure only those)

import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startSession, windowHome } from "../window-session.mjs";
import { cpuSeconds, threadSeconds } from "../terminal_render/proc.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const rounds = Math.max(1, Number(process.argv[2] ?? 3));
const seconds = Math.max(1, Number(process.argv[3] ?? 8));
const settleMs = 2000;
const app = process.env.CORVEXA_APP ?? join(root, "build", "corvexa-test-window");

// Opens one overlay once the home page shows, then reports through the opener (the test log).
function pageScript(state) {
  return `(${async function open(state) {
    if (window.top !== window) return;
    const until = async (check) => {
      for (let i = 0; i < 600 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
      return check();
    };
    const invoke = (cmd, args) =>
      new Promise((done) => {
        const id = 2e9 + Math.floor(Math.random() * 1e6);
        const onReply = (event) => {
          if (JSON.parse(event.detail).id !== id) return;
          document.removeEventListener("corvexa:reply", onReply);
          done();
        };
        document.addEventListener("corvexa:reply", onReply);
        document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
      });
    const report = (word) => invoke("opener|open_url", { url: `https://bench.invalid/${word}` });
    const key = (init) => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    if (!(await until(() => document.querySelector('[data-testid="home-page"]')))) return report("no-home-page");
    // The page switcher shows only with two pages or more in the recent list: once the switcher keeps
    // the list (it may come up after the home page), the window goes to the skills page and back
    // home through the sidebar's links, as a user would.
    if (state.startsWith("switcher")) {
      const recent = () => localStorage.getItem("corvexa-recent-pages") ?? "";
      for (const path of ["/skills", "/"]) {
        if (!(await until(() => recent().includes('"to":"/"')))) return report("no-recent-pages");
        document.querySelector(`a[href="${path}"]`)?.click();
        if (!(await until(() => recent().startsWith(`[{"key":"${path}"`)))) return report("no-visit");
      }
      if (!(await until(() => document.querySelector('[data-testid="home-page"]')))) return report("no-home-page");
    }
    // The overlays' listeners may come up after the home page: each is asked again until it shows.
    const opened = (ask, shown) => until(() => shown() || (ask(), false));
    if (state === "palette") {
      const input = () => document.querySelector('[data-testid="command-palette"] input');
      if (!(await opened(() => window.dispatchEvent(new Event("corvexa:open-command-palette")), input))) return report("no-palette");
      if (!(await until(() => input() === document.activeElement))) return report("palette-unfocused");
    } else if (state === "field" || state === "switcher-field") {
      // The engine's own floor for a focused field: a bare input on the home page, nothing open.
      const field = document.createElement("input");
      field.style.cssText = "position:fixed;left:8px;bottom:40px;z-index:40";
      document.body.append(field);
      field.focus();
      if (!(await until(() => document.activeElement === field))) return report("field-unfocused");
    } else if (state === "dialog") {
      if (!(await opened(() => key({ key: "/", code: "Slash", ctrlKey: true }), () => document.querySelector('[role="dialog"]')))) return report("no-dialog");
    }
    // The page switcher (its backdrop blurred by the compositor) stays open while Ctrl is held: no key is let go.
    if (state.startsWith("switcher")) {
      const switcher = () => document.querySelector('[data-testid="recent-switcher"]');
      if (!(await opened(() => key({ key: "Tab", code: "Tab", ctrlKey: true }), switcher))) return report("no-switcher");
    }
    await report("open");
  }})(${JSON.stringify(state)});`;
}

const label = (cmdline) => (cmdline.includes("WebKitWebProcess") ? "page" : cmdline.includes("WebKitNetwork") ? null : cmdline.startsWith(app) ? "main" : null);

// One window in one state: the share of a core its page and main processes used at rest.
async function measure(work, baseEnv, state, scale) {
  const home = join(work, `app-${state}-${scale}`);
  const homeEnv = await windowHome(home);
  const script = join(home, "bench.js");
  await writeFile(script, pageScript(state));
  const log = join(home, "log");
  const child = spawn(app, [], {
    env: {
      ...baseEnv,
      ...(scale === 2 ? { GDK_SCALE: "2" } : {}),
      ...homeEnv,
      CORVEXA_TEST_LOG: log,
      CORVEXA_TEST_PAGE_SCRIPT: script,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err = (err + d).slice(-4000)));
  let exited = false;
  child.once("exit", () => (exited = true));
  try {
    const limit = Date.now() + 60000;
    let word = null;
    while (!word) {
      if (exited) throw new Error(`the window ended before its report\n${err}`);
      if (Date.now() > limit) throw new Error(`no report within a minute\n${err}`);
      word = /https:\/\/bench\.invalid\/(\S+)/.exec(await readFile(log, "utf8").catch(() => ""))?.[1] ?? null;
      if (!word) await new Promise((r) => setTimeout(r, 50));
    }
    if (word !== "open") throw new Error(`the page reported ${word}`);
    await new Promise((r) => setTimeout(r, settleMs));
    const pageThreads = () => threadSeconds([child.pid], (cmdline) => cmdline.includes("WebKitWebProcess"));
    const before = await cpuSeconds([child.pid], label);
    const threadsBefore = await pageThreads();
    const started = process.hrtime.bigint();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const after = await cpuSeconds([child.pid], label);
    const threadsAfter = await pageThreads();
    const wall = Number(process.hrtime.bigint() - started) / 1e9;
    const share = (name) => (100 * ((after[name] ?? 0) - (before[name] ?? 0))) / wall;
    const threads = Object.fromEntries(
      Object.entries(threadsAfter).map(([name, value]) => [name, (100 * (value - (threadsBefore[name] ?? 0))) / wall]),
    );
    return { page: share("page"), main: share("main"), threads };
  } finally {
    child.kill("SIGTERM");
    if (!exited) await new Promise((r) => child.once("exit", r));
    await rm(home, { recursive: true, force: true });
  }
}

const listed = (name, all) => {
  const wanted = process.env[name]?.split(",").filter(Boolean);
  return wanted ? all.filter((item) => wanted.includes(String(item))) : all;
};
const states = listed("CORVEXA_BENCH_STATES", ["closed", "field", "palette", "dialog", "switcher", "switcher-field"]);
const scales = listed("CORVEXA_BENCH_SCALES", [1, 2]);
// Each overlay beside its peer of the same round: the palette (whose query field is focused) and the
// switcher over a focused field against the bare focused field, the others against the closed window.
const peers = Object.fromEntries(
  Object.entries({ palette: "field", "switcher-field": "field", dialog: "closed", switcher: "closed" }).filter(
    ([state, peer]) => states.includes(state) && states.includes(peer),
  ),
);
const sorted = (values) => [...values].sort((a, b) => a - b);
const spread = (values) => {
  const s = sorted(values);
  return `${s[0].toFixed(1)} / ${s[Math.floor(s.length / 2)].toFixed(1)} / ${s[s.length - 1].toFixed(1)} %`;
};

const work = await mkdtemp(join(tmpdir(), "corvexa-bench-palette-"));
const daemons = [];
try {
  const session = await startSession("2600x1800");
  daemons.push(...session.daemons);
  const baseEnv = session.baseEnv;
  console.log(`The window at rest with an overlay open (WebKitGTK under Xvfb, 1200x800), ${rounds} alternating rounds of ${seconds} s; ` +
    `share of one core, min / median / max`);
  for (const scale of scales) {
    const load = loadavg()[0];
    const figures = Object.fromEntries(states.map((state) => [state, { page: [], main: [], threads: [] }]));
    for (let round = 0; round < rounds; round++) {
      for (const state of round % 2 === 0 ? states : [...states].reverse()) {
        const got = await measure(work, baseEnv, state, scale);
        figures[state].page.push(got.page);
        figures[state].main.push(got.main);
        figures[state].threads.push(got.threads);
      }
    }
    for (const state of states) {
      console.log(`  scale ${scale}, ${state.padEnd(14)}: page process ${spread(figures[state].page)}, main process ${spread(figures[state].main)}`);
    }
    // Whose time the page process spent: each round, and the threads of each state's costliest round.
    for (const state of states) {
      const { page, threads } = figures[state];
      const worst = page.indexOf(Math.max(...page));
      const split = Object.entries(threads[worst])
        .filter(([, value]) => value >= 0.05)
        .sort((a, b) => b[1] - a[1])
        .map(([name, value]) => `${name} ${value.toFixed(1)}`)
        .join(", ");
      console.log(`  scale ${scale}, ${state.padEnd(14)}: rounds ${page.map((v) => v.toFixed(1)).join(" ")} %; costliest by thread: ${split}`);
    }
    for (const [state, peer] of Object.entries(peers)) {
      const ratios = figures[state].page.map((value, round) => value / Math.max(figures[peer].page[round], 0.05));
      const s = sorted(ratios);
      console.log(`  scale ${scale}, ${state} / ${peer} (page process, same round): ` +
        `${s[0].toFixed(2)} / ${s[Math.floor(s.length / 2)].toFixed(2)} / ${s[s.length - 1].toFixed(2)}`);
    }
    console.log(`  scale ${scale}: load ${load.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after`);
  }
  console.log(`  ${cpus().length} cores on the machine`);
} finally {
  for (const child of daemons) child.kill("SIGTERM");
  await rm(work, { recursive: true, force: true });
}
