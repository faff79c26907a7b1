#!/usr/bin/env node
// How long the JSON formatter page is away after Format: a compact JSON document of N MB stands in
// the page's input; the time runs from pressing Format until the formatted output is shown and a
// frame round trip (requestAnimationFrame, then a task) completes. Beside it the longest stretch in
// which the page drew no frame. As a peer measured in the same run, a blank page with one bare
// textarea of the same size is handed the same formatted text (computed beforehand, outside the
// time) and timed the same way. The two sides alternate (ours, peer, then peer, ours, ...); after
// every run of ours its output area must hold JSON.stringify(JSON.parse(input), null, 2), or above
// the area's limit its first whole lines with the page's note, or the bench fails. Prints min /
// median / max of peer time ÷ ours and the machine's load.
//
// A side that has not answered after the ceiling (default 300 s) counts as that ceiling and its
// browser is closed.
//
//   ./scripts/build tested && taskset -c 2,3 node bench/json_format/run.mjs [MB ...] [--rounds N] [--ceiling S]
//   (default 1 and 20 MB, 3 rounds; taskset pins the bench, the test host and Chromium to two cores;
//   CORVEXA_TESTHOST=<path> times another build's test host, e.g. a copy built before a change)

import { loadavg, cpus } from "node:os";
import { startTestHost, launchBrowser } from "../../frontend/e2e/harness.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const value = Number(args[at + 1]);
  args.splice(at, 2);
  return value;
};
const rounds = Math.max(1, option("--rounds", 3));
const ceilingMs = Math.max(1, option("--ceiling", 300)) * 1000;
const sizes = args.length > 0 ? args.map(Number) : [1, 20];

// A compact document of about `mb` MB: records with strings, escapes, numbers and nested values.
function documentOf(mb) {
  const target = mb * 1_000_000;
  const parts = [];
  let length = 2;
  for (let i = 0; length < target; i++) {
    const record = JSON.stringify({
      id: i,
      name: `item ${i} "quoted" \\ tab\t`,
      price: (i * 37) % 1000 / 8,
      tags: ["alpha", "beta", i % 3 === 0 ? "gamma" : "delta"],
      active: i % 2 === 0,
      owner: { id: i * 7, email: `user${i}@example.com`, roles: [], meta: {} },
      note: null,
    });
    parts.push(record);
    length += record.length + 1;
  }
  return `[${parts.join(",")}]`;
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];

// Answers a timed-out run once the ceiling has passed with some slack; keeps the bench from ending.
const ceilingPassed = () =>
  new Promise((r) => setTimeout(() => r({ ms: ceilingMs, longest: ceilingMs, timedOut: true }), ceilingMs + 5000).unref());

// Ours: the page's own Format button; done when the output area holds text and a frame has passed.
async function runOurs(page, ceiling) {
  return page.evaluate(async (ceiling) => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Format");
    const output = () => document.querySelector('textarea[aria-label="Formatted Output"]');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    let last = start;
    let longest = 0;
    button.click();
    for (;;) {
      await frame();
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (output()?.value) break;
      if (now - start > ceiling) return { ms: ceiling, longest, timedOut: true };
    }
    return { ms: performance.now() - start, longest, timedOut: false };
  }, ceiling);
}

async function runPeer(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const area = document.getElementById("out");
    area.value = "";
    await frame();
    const start = performance.now();
    area.value = window.formatted;
    await frame();
    const ms = performance.now() - start;
    return { ms, longest: ms, timedOut: false };
  });
}

// A side's run with its own browser, closed afterwards, so that a page that never answers is ended.
async function withBrowser(work) {
  const browser = await launchBrowser();
  try {
    return await work(browser.context.pages()[0] ?? (await browser.context.newPage()));
  } finally {
    await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 10000).unref())]);
  }
}

async function ours(host, text) {
  return withBrowser(async (page) => {
    const url = new URL("/json-formatter", host.origin);
    url.searchParams.set("token", host.token);
    await page.goto(url.toString());
    await page.waitForSelector('textarea[aria-label="Input JSON"]', { timeout: 60000 });
    await page.evaluate((text) => {
      const input = document.querySelector('textarea[aria-label="Input JSON"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }, text);
    await page.waitForFunction((n) => [...document.querySelectorAll("span")].some((s) => s.textContent === `${n} characters`), text.length, {
      timeout: 300000,
      polling: 500,
    });
    const result = await Promise.race([
      runOurs(page, ceilingMs),
      ceilingPassed(),
    ]);
    if (!result.timedOut) {
      // The output area holds the whole output, or above its limit the output's first whole lines.
      const same = await page.evaluate(() => {
        const expected = JSON.stringify(JSON.parse(document.querySelector('textarea[aria-label="Input JSON"]').value), null, 2);
        const shown = document.querySelector('textarea[aria-label="Formatted Output"]').value;
        const whole = shown.length === expected.length;
        const note = [...document.querySelectorAll("p")].some((p) => p.textContent.startsWith("Showing the first "));
        return expected.startsWith(shown) && (whole || (expected[shown.length] === "\n" && note));
      });
      if (!same) throw new Error("the page's output is not JSON.stringify(JSON.parse(input), null, 2) or its first lines");
    }
    return result;
  });
}

async function peer(text) {
  return withBrowser(async (page) => {
    await page.setContent('<!doctype html><html><body><textarea id="out" rows="15" cols="80" readonly></textarea></body></html>');
    await page.evaluate((text) => {
      window.formatted = JSON.stringify(JSON.parse(text), null, 2);
    }, text);
    return Promise.race([
      runPeer(page),
      ceilingPassed(),
    ]);
  });
}

const host = await startTestHost();
const secs = (ms) => `${(ms / 1000).toFixed(2)} s`;
try {
  console.log(`JSON formatter, Format until the page answers; ${rounds} alternating rounds; ${cpus().length} cores visible`);
  for (const mb of sizes) {
    const text = documentOf(mb);
    const load = loadavg()[0];
    const mine = [];
    const theirs = [];
    const ratios = [];
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? ["ours", "peer"] : ["peer", "ours"];
      const got = {};
      for (const side of order) got[side] = side === "ours" ? await ours(host, text) : await peer(text);
      mine.push(got.ours);
      theirs.push(got.peer);
      ratios.push(got.peer.ms / got.ours.ms);
      const mark = (r) => (r.timedOut ? " (ceiling, did not answer)" : "");
      console.log(
        `  ${mb} MB round ${round + 1}: ours ${secs(got.ours.ms)}${mark(got.ours)} (longest frozen ${secs(got.ours.longest)}), ` +
          `peer ${secs(got.peer.ms)}${mark(got.peer)}, peer/ours ${(got.peer.ms / got.ours.ms).toFixed(2)}`,
      );
    }
    const r = sorted(ratios);
    console.log(
      `${mb} MB (${text.length} chars): ours median ${secs(median(mine.map((m) => m.ms)))}, longest frozen median ${secs(median(mine.map((m) => m.longest)))}; ` +
        `peer median ${secs(median(theirs.map((m) => m.ms)))}; peer/ours min ${r[0].toFixed(2)} / median ${median(r).toFixed(2)} / max ${r[r.length - 1].toFixed(2)}; ` +
        `load ${load.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after`,
    );
  }
} finally {
  await host.stop();
}
