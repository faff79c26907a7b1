#!/usr/bin/env node
// How long a data page stops answering when it is handed a large document, beside a bare textarea
// handed the same text the same way. In headless Chromium against the test host: the document is
// put on the clipboard and pasted with Ctrl+V into the page's box (as a user pastes), then the
// page's own work runs to its result — the jq playground evaluates "." (its result must be the
// pretty form of the document, as `jq .` writes it), the JSON formatter formats after its Format
// button (what it shows, in its output box or as a held output's first lines, must be the start of
// `jq .`'s output), the YAML validator validates. A main-thread heartbeat (a timer every 10 ms)
// gives the longest stretch in which the page ran nothing else, from the paste until the result
// shows and a further half second has passed; beside it the time until the result shows. The peer
// is a blank page with one bare textarea of the same rows, pasted the same way, until it holds the
// text (for the formatter also a bare textarea set to the part of the output its output box holds,
// beside the formatter's block when it puts a held output in its box on request). The sides
// alternate (ours, peer, then peer, ours, ...), each in a fresh browser; prints per page the
// min / median / max of both longest blocks, their ratio (peer ÷ ours) and the machine's load.
// A side that has not answered after the ceiling (default 180 s) counts as that ceiling.
//
//   ./scripts/build tested && taskset -c 2,3 node bench/page_block/run.mjs [--rounds N] [--ceiling S] [--pages jq,json,yaml]
//   (default 3 rounds; taskset pins the bench, the test host and Chromium to two cores;
//   CORVEXA_TESTHOST=<path> measures another build's test host, e.g. one built before a change)

import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, pasteText, startTestHost } from "../../frontend/e2e/harness.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at < 0 ? fallback : args[at + 1];
};
const rounds = Math.max(1, Number(option("--rounds", 3)));
const ceilingMs = Math.max(1, Number(option("--ceiling", 180))) * 1000;
const wanted = String(option("--pages", "jq,json,yaml")).split(",");

// A compact JSON document of about `mb` MB: records with strings, escapes, numbers and nesting.
function jsonOf(mb) {
  const parts = [];
  let length = 2;
  for (let i = 0; length < mb * 1e6; i++) {
    const record = JSON.stringify({ id: i, name: `item ${i} "quoted" \\ tab\t`, price: i % 1000, tags: ["alpha", "beta"], owner: { id: i * 7, email: `user${i}@example.com` }, note: null });
    parts.push(record);
    length += record.length + 1;
  }
  return `[${parts.join(",")}]`;
}

// A YAML document of about `mb` MB: a list of small mappings, a line per member.
function yamlOf(mb) {
  const parts = [];
  let length = 0;
  for (let i = 0; length < mb * 1e6; i++) {
    const item = `- id: ${i}\n  name: "item ${i}"\n  enabled: ${i % 2 === 0}\n  tags: [alpha, beta]\n`;
    parts.push(item);
    length += item.length;
  }
  return parts.join("");
}

const PAGES = {
  jq: { path: "/jq-playground", box: "Input JSON", text: () => jsonOf(20), mb: 20, rows: 18 },
  json: { path: "/json-formatter", box: "Input JSON", text: () => jsonOf(20), mb: 20, rows: 15 },
  yaml: { path: "/yaml-validator", box: "YAML Input", text: () => yamlOf(2.6), mb: 2.6, rows: 15 },
};

// Starts the heartbeat; answers a function that stops it and gives the longest gap.
const startBeat = (page) =>
  page.evaluate(() => {
    const beat = { longest: 0, last: performance.now(), start: performance.now() };
    beat.timer = setInterval(() => {
      const now = performance.now();
      beat.longest = Math.max(beat.longest, now - beat.last);
      beat.last = now;
    }, 10);
    beat.tasks = [];
    new PerformanceObserver((list) => beat.tasks.push(...list.getEntries().map((e) => [Math.round(e.startTime - beat.start), Math.round(e.duration)]))).observe({ type: "longtask" });
    window.__beat = beat;
  });
const readBeat = (page) =>
  page.evaluate(() => {
    const beat = window.__beat;
    clearInterval(beat.timer);
    if (window.__benchTasks) console.log(JSON.stringify(beat.tasks));
    return { longest: Math.max(beat.longest, performance.now() - beat.last), tasks: beat.tasks.filter((t) => t[1] >= 200) };
  });

// Pastes `text` into `box` with the heartbeat started just before Ctrl+V; answers when that was.
async function pasteInto(page, box, text) {
  let started;
  await pasteText(page, box, text, {
    beforePaste: async () => {
      await startBeat(page);
      started = Date.now();
    },
  });
  return started;
}

async function finish(page, started, done, arg = null) {
  const answered = await Promise.race([
    page.waitForFunction(done, arg, { polling: 100, timeout: ceilingMs }).then(() => true, () => false),
    new Promise((r) => setTimeout(() => r(false), ceilingMs + 5000).unref()),
  ]);
  const ms = Date.now() - started;
  if (!answered) return { ms: ceilingMs, longest: ceilingMs, timedOut: true };
  await new Promise((r) => setTimeout(r, 500));
  const beat = await Promise.race([readBeat(page), new Promise((r) => setTimeout(() => r({ longest: ceilingMs, tasks: [] }), ceilingMs).unref())]);
  return { ms, longest: beat.longest, tasks: beat.tasks, timedOut: false };
}

// In the page: the formatter's output as it shows it, in its box or as a held output's first lines.
function formatterShown() {
  return document.querySelector('textarea[aria-label="Formatted Output"]')?.value || document.querySelector('[aria-label="Formatted Output"] [data-testid="held-document-head"]')?.textContent || "";
}

async function withBrowser(work) {
  const browser = await launchBrowser();
  try {
    return await work(browser.context.pages()[0] ?? (await browser.context.newPage()));
  } finally {
    await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 10000).unref())]);
  }
}

async function ours(host, name, text, expected) {
  const spec = PAGES[name];
  return withBrowser(async (page) => {
    const url = new URL(spec.path, host.origin);
    url.searchParams.set("token", host.token);
    await page.goto(url.toString());
    const box = page.getByRole("textbox", { name: spec.box });
    await box.waitFor();
    if (name === "jq") {
      await page.getByLabel("Query").fill(".");
      await page.waitForFunction(() => document.querySelector('[data-testid="jq-output"]')?.getAttribute("aria-busy") === "false");
    }
    if (name === "json") await page.evaluate(`window.formatterShown = ${formatterShown}`);
    await box.fill("");
    const started = await pasteInto(page, box, text);
    if (name === "json") {
      await page.getByRole("button", { name: "Format", exact: true }).click({ timeout: ceilingMs });
    }
    const done = {
      jq: () => {
        const out = document.querySelector('[data-testid="jq-output"]');
        return out?.getAttribute("aria-busy") === "false" && out.textContent.startsWith("[\n");
      },
      // The output in its box, or held outside it (its first lines shown).
      json: () => Boolean(formatterShown()),
      yaml: () => document.querySelector('[data-testid="yaml-json"]') && !document.querySelector('[aria-busy="true"]'),
    }[name];
    const result = await finish(page, started, done);
    if (!result.timedOut && name !== "yaml") {
      // The result shown is the start of `jq .`'s output (or all of it).
      const shown = await page.evaluate(name === "jq" ? () => document.querySelector('[data-testid="jq-output"]').textContent : () => window.formatterShown());
      if (!expected.startsWith(shown)) throw new Error(`${spec.path}: the result is not the jq command line's`);
    }
    // A large output held outside its box is put in the box on request: how long that blocks.
    const request = name === "json" && !result.timedOut ? page.getByRole("group", { name: "Formatted Output" }).getByRole("button", { name: "Show as text" }) : null;
    if (request && (await request.count()) > 0) {
      await startBeat(page);
      const asked = Date.now();
      await request.click();
      result.request = await finish(page, asked, () => document.querySelector('textarea[aria-label="Formatted Output"]')?.value.length > 0);
      const inBox = await page.evaluate(() => document.querySelector('textarea[aria-label="Formatted Output"]').value);
      if (!expected.startsWith(inBox)) throw new Error(`${spec.path}: the output in the box is not the jq command line's`);
    }
    return result;
  });
}

async function peer(name, text) {
  return withBrowser(async (page) => {
    await page.setContent(`<!doctype html><html><body><textarea id="box" rows="${PAGES[name].rows}" cols="80"></textarea></body></html>`);
    const started = await pasteInto(page, page.locator("#box"), text);
    return finish(page, started, (length) => document.getElementById("box").value.length === length, text.length);
  });
}

// The JSON formatter's output box holds at most the output's first 2 MiB (a larger output is held
// outside it until asked for): a bare textarea given that same text (set, as the page sets it) is
// the bound of the page's block once the box holds it.
async function peerShown(text) {
  return withBrowser(async (page) => {
    await page.setContent(`<!doctype html><html><body><textarea id="box" rows="15" cols="80" readonly></textarea></body></html>`);
    await page.evaluate((text) => {
      const pretty = JSON.stringify(JSON.parse(text), null, 2);
      window.shown = pretty.slice(0, pretty.lastIndexOf("\n", 2 * 1024 * 1024));
    }, text);
    await startBeat(page);
    const started = Date.now();
    await page.evaluate(() => (document.getElementById("box").value = window.shown));
    return finish(page, started, () => document.getElementById("box").value.length === window.shown.length);
  });
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const spread = (values) => {
  const s = sorted(values);
  return `${(s[0] / 1000).toFixed(2)} / ${(median(s) / 1000).toFixed(2)} / ${(s[s.length - 1] / 1000).toFixed(2)} s`;
};

// Min / median / max of the ratios of paired rounds, peer ÷ ours.
const ratioSpread = (peers, ours) => {
  const s = sorted(ours.map((m, i) => peers[i].longest / m.longest));
  return [s[0], median(s), s[s.length - 1]].map((r) => r.toFixed(1)).join(" / ");
};

const work = await mkdtemp(join(tmpdir(), "corvexa-bench-page-block-"));
const host = await startTestHost();
try {
  console.log(`Longest main-thread block after pasting a large document (headless Chromium, test host), ${rounds} alternating rounds; min / median / max`);
  for (const name of wanted) {
    const spec = PAGES[name];
    const text = spec.text();
    let expected = "";
    if (name !== "yaml") {
      const file = join(work, "document.json");
      await writeFile(file, text);
      expected = execFileSync("jq", [".", file], { encoding: "utf8", maxBuffer: 1 << 30 }).replace(/\n$/, "");
    }
    const load = loadavg()[0];
    const mine = [];
    const theirs = [];
    const shownPeer = [];
    for (let round = 0; round < rounds; round++) {
      const sides = name === "json" ? ["ours", "peer", "shown"] : ["ours", "peer"];
      for (const side of round % 2 === 0 ? sides : [...sides].reverse()) {
        const got = side === "ours" ? await ours(host, name, text, expected) : side === "peer" ? await peer(name, text) : await peerShown(text);
        (side === "ours" ? mine : side === "peer" ? theirs : shownPeer).push(got);
        const tasks = (what, tasks) => (tasks?.length ? `; tasks of 200 ms or more [start, length] ms after ${what}: ${tasks.map((t) => `[${t}]`).join(" ")}` : "");
        console.log(`  ${spec.path} round ${round + 1} ${side}: longest block ${(got.longest / 1000).toFixed(2)} s, result after ${(got.ms / 1000).toFixed(2)} s${got.timedOut ? " (ceiling)" : ""}` +
          `${tasks("the paste", got.tasks)}` +
          `${got.request ? `; output put in its box on request: longest block ${(got.request.longest / 1000).toFixed(2)} s, shown after ${(got.request.ms / 1000).toFixed(2)} s${tasks("the request", got.request.tasks)}` : ""}`);
      }
    }
    const requested = mine.filter((m) => m.request).map((m) => m.request);
    console.log(
      `${spec.path}, ${spec.mb} MB (${text.length} characters): ours longest block ${spread(mine.map((m) => m.longest))}, result after ${spread(mine.map((m) => m.ms))}; ` +
        `bare textarea ${spread(theirs.map((m) => m.longest))}; bare ÷ ours ${ratioSpread(theirs, mine)}; ` +
        `${shownPeer.length ? `bare textarea given the output box's 2 MiB ${spread(shownPeer.map((m) => m.longest))}; ` : ""}` +
        `${requested.length ? `ours putting the output in its box on request ${spread(requested.map((m) => m.longest))}, bare ÷ ours ${ratioSpread(shownPeer, requested)}; ` : ""}` +
        `load ${load.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after`,
    );
  }
  console.log(`  ${cpus().length} cores on the machine`);
} finally {
  await host.stop();
  await rm(work, { recursive: true, force: true });
}
