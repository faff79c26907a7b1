#!/usr/bin/env node
// Runs the tests of the real window: every frontend/e2e/window/*.test.mjs and every
// frontend/e2e/*.test.mjs whose "// engines:" line names webkitgtk (driven through driver.mjs with
// CORVEXA_ENGINE=webkitgtk), those whose name contains one of the filters (all without one), one
// file after another (the WebDriver server holds one session at a time). Needs CORVEXA_WEBDRIVER:
// scripts/test.d/35-window-e2e starts the server and calls this.
//   node e2e/window/run.mjs [file-filter ...]
// A test that hangs fails after five minutes; CORVEXA_WINDOW_TEST_NAME=REGEX runs the matching tests only.

import { spawn } from "node:child_process";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { enginesOf } from "../driver.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const shared = join(here, "..");
const filters = process.argv.slice(2);
const wanted = (f) => f.endsWith(".test.mjs") && (filters.length === 0 || filters.some((x) => f.includes(x)));
const own = (await readdir(here)).filter(wanted).sort().map((f) => join(here, f));
const both = [];
for (const f of (await readdir(shared)).filter(wanted).sort()) {
  if ((await enginesOf(join(shared, f))).includes("webkitgtk")) both.push(join(shared, f));
}
const files = [...own, ...both];
if (files.length === 0) {
  console.error("window e2e: no test files matched");
  process.exit(2);
}
const started = Date.now();
const child = spawn(process.execPath, [
    "--test",
    "--test-reporter=spec",
    "--test-concurrency=1",
    "--test-timeout=300000",
    ...(process.env.CORVEXA_WINDOW_TEST_NAME ? [`--test-name-pattern=${process.env.CORVEXA_WINDOW_TEST_NAME}`] : []),
    ...files,
  ], {
  stdio: ["ignore", "pipe", "inherit"],
  env: { ...process.env, CORVEXA_ENGINE: "webkitgtk" },
});
let output = "";
child.stdout.on("data", (d) => {
  output += d;
  process.stdout.write(d);
});
const code = await new Promise((r) => child.on("exit", (c) => r(c ?? 1)));
const count = (label) => Number(new RegExp(`ℹ ${label} (\\d+)`).exec(output)?.[1] ?? 0);
console.log(
  `\nwindow e2e: ${code === 0 ? "PASS" : "FAIL"}: ${count("pass")} passed, ${count("fail")} failed, ${count("skipped")} skipped in ${files.length} file(s) (${both.length} shared with Chromium), ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
process.exit(code);
