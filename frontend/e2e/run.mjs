#!/usr/bin/env node
// Runs the browser tests: every frontend/e2e/*.test.mjs whose "// engines:" line names chromium (or
// that has none; see driver.mjs), each file its own suite with its own test host and browser. Builds nothing: it needs build/corvexa-testhost (./scripts/build) and /usr/bin/chromium.
//   node e2e/run.mjs [file-or-name-filter ...]

import { spawn } from "node:child_process";
import { access, readdir } from "node:fs/promises";
import { constants } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromiumPath, testHostBinary } from "./harness.mjs";
import { enginesOf } from "./driver.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));

for (const [what, path] of [["test host", testHostBinary], ["Chromium", chromiumPath]]) {
  try {
    await access(path, constants.X_OK);
  } catch {
    console.error(`e2e: ${what} not found at ${path}${what === "test host" ? " (run ./scripts/build)" : ""}`);
    process.exit(2);
  }
}

const filters = process.argv.slice(2);
const files = [];
for (const f of (await readdir(here)).filter((f) => f.endsWith(".test.mjs")).sort()) {
  if (filters.length > 0 && !filters.some((x) => f.includes(x))) continue;
  if ((await enginesOf(join(here, f))).includes("chromium")) files.push(join(here, f));
}
if (files.length === 0) {
  console.error("e2e: no test files matched");
  process.exit(2);
}

const started = Date.now();
const child = spawn(process.execPath, ["--test", "--test-reporter=spec", "--test-concurrency=2", ...files], {
  stdio: ["ignore", "pipe", "inherit"],
  env: { ...process.env, CORVEXA_ENGINE: "chromium" },
});
let output = "";
child.stdout.on("data", (d) => {
  output += d;
  process.stdout.write(d);
});
const code = await new Promise((r) => child.on("exit", (c) => r(c ?? 1)));
const count = (label) => Number(new RegExp(`ℹ ${label} (\\d+)`).exec(output)?.[1] ?? 0);
const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(
  `\ne2e: ${code === 0 ? "PASS" : "FAIL"}: ${count("pass")} passed, ${count("fail")} failed, ${count("skipped")} skipped in ${files.length} suite(s), ${seconds} s`,
);
process.exit(code);
