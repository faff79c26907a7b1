#!/usr/bin/env node
// Prints the size of what the page loads before its first render (the entry script, its preloaded
// chunks and the style sheet, raw and gzip) and the time from navigation to the first rendered home
// page in headless Chromium against the test host, as the median of several cold loads. As a peer
// measured in the same runs it prints the time to DOMContentLoaded of the same document, so the
// ratio shows what booting the shell adds on top of fetching and parsing the page.
//
//   ./scripts/build && node bench/frontend/run.mjs [runs]       (default 9 runs)

import { spawn } from "node:child_process";
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { gzipSync } from "node:zlib";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../../frontend/node_modules/playwright-core/index.mjs";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const dist = join(root, "frontend", "dist");
const runs = Math.max(1, Number(process.argv[2] ?? 9));

function initialAssets(html) {
  const scripts = [...html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  const preloads = [...html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  const styles = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  return { js: [...scripts, ...preloads], css: styles };
}

async function sizeOf(paths) {
  let raw = 0;
  let gzip = 0;
  for (const path of paths) {
    const body = await readFile(join(dist, path.replace(/^\//, "")));
    raw += body.length;
    gzip += gzipSync(body, { level: 9 }).length;
  }
  return { raw, gzip };
}

// Libraries that belong to tool pages and must not be fetched before the first render.
// Shiki is told by its own API names: the word "shiki" alone also stands in tool descriptors.
const heavy = { "xterm.js": /xterm-screen|xterm-viewport/, Shiki: /codeToHtml|textmate/i, DOMPurify: /DOMPurify/ };

async function heavyLibrariesIn(paths) {
  const found = [];
  for (const path of paths) {
    const text = await readFile(join(dist, path.replace(/^\//, "")), "utf8");
    for (const [name, marker] of Object.entries(heavy)) if (marker.test(text) && !found.includes(name)) found.push(name);
  }
  return found;
}

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function startTestHost() {
  const home = await mkdtemp(join(tmpdir(), "corvexa-bench-"));
  const child = spawn(join(root, "build", "corvexa-testhost"), ["--data-dir", join(home, "data"), "--home", home], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, HOME: home },
  });
  const line = await new Promise((res, rej) => {
    createInterface({ input: child.stdout }).once("line", res);
    child.once("exit", (code) => rej(new Error(`test host exited (${code}) before READY`)));
  });
  const url = /^READY (\S+)$/.exec(line)?.[1];
  if (!url) throw new Error(`unexpected first line: ${line}`);
  return {
    url,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
      await rm(home, { recursive: true, force: true });
    },
  };
}

const html = await readFile(join(dist, "index.html"), "utf8");
const assets = initialAssets(html);
const js = await sizeOf(assets.js);
const css = await sizeOf(assets.css);
console.log(`initial JS  (${assets.js.length} file${assets.js.length === 1 ? "" : "s"}): ${kib(js.raw)} raw, ${kib(js.gzip)} gzip`);
console.log(`initial CSS (${assets.css.length} file${assets.css.length === 1 ? "" : "s"}): ${kib(css.raw)} raw, ${kib(css.gzip)} gzip`);
const inInitial = await heavyLibrariesIn(assets.js);
console.log(`heavy libraries in the initial JS: ${inInitial.length === 0 ? "none" : inInitial.join(", ")}`);

const host = await startTestHost();
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const home = [];
const domReady = [];
try {
  for (let i = 0; i < runs; i += 1) {
    // A fresh context each time: no cache, no stored settings, as on a first start.
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    await page.goto(host.url, { waitUntil: "commit" });
    const rendered = await page.waitForFunction(
      () => (document.querySelector('[data-testid="home-page"]') ? performance.now() : false),
      null,
      { polling: "raf", timeout: 30000 },
    );
    home.push(await rendered.jsonValue());
    domReady.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd));
    await context.close();
  }
} finally {
  await browser.close();
  await host.stop();
}
const homeMedian = median(home);
const domMedian = median(domReady);
console.log(`navigation to first rendered home page: median ${homeMedian.toFixed(1)} ms over ${runs} runs (min ${Math.min(...home).toFixed(1)}, max ${Math.max(...home).toFixed(1)})`);
console.log(`peer, navigation to DOMContentLoaded:   median ${domMedian.toFixed(1)} ms`);
console.log(`ratio home page / DOMContentLoaded: ${(homeMedian / domMedian).toFixed(2)}`);
