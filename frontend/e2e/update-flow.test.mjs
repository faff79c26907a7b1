// The update flow end to end: a loopback update feed with a release signed here (minisign, Ed25519
// over the BLAKE2b-512 digest), the test host pointed at it, and the real page driving the core's
// updater. A tampered release is refused and replaces nothing; a good one installs and restarts.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { chmod, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { arch } from "node:os";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { eventually, startApp } from "./harness.mjs";

const b64 = (bytes) => Buffer.from(bytes).toString("base64");

function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const keyId = randomBytes(8);
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  const keyIdText = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
  const file = `untrusted comment: minisign public key ${keyIdText}\n${b64(Buffer.concat([Buffer.from("Ed"), keyId, raw]))}\n`;
  return {
    setting: b64(file),
    signature(content) {
      const digest = createHash("blake2b512").update(content).digest();
      const signature = sign(null, digest, privateKey);
      const comment = "timestamp:1765800000\tfile:corvexa";
      const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey);
      const text =
        `untrusted comment: signature from minisign secret key\n${b64(Buffer.concat([Buffer.from("ED"), keyId, signature]))}\n` +
        `trusted comment: ${comment}\n${b64(global)}\n`;
      return b64(text);
    },
  };
}

const platform = `linux-${{ x64: "x86_64", arm64: "aarch64" }[arch()] ?? arch()}`;
const release = Buffer.from("#!/bin/sh\necho 'Corvexa 3.8.0'\n" + "# padding\n".repeat(20000));
const oldProgram = "#!/bin/sh\necho 'Corvexa 3.7.0'\n";
const key = minisignKey();
let served = release;
let server;
let feed;
let dir;
let target;
let app;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), "corvexa-e2e-update-"));
  target = join(dir, "corvexa");
  await writeFile(target, oldProgram);
  await chmod(target, 0o750);
  server = createServer((req, res) => {
    if (req.url === "/updates/latest.json") {
      res.setHeader("Content-Type", "application/json");
      res.end(
        JSON.stringify({
          version: "3.8.0",
          notes: "Faster start-up.",
          pub_date: "2026-12-01T10:00:00Z",
          platforms: { [platform]: { url: `${feed}/download/corvexa`, signature: key.signature(release) } },
        }),
      );
    } else if (req.url === "/download/corvexa") {
      res.setHeader("Content-Length", served.length);
      res.end(served);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  feed = `http://127.0.0.1:${server.address().port}`;
  app = await startApp({
    hostArgs: ["--update-feed", `${feed}/updates/latest.json`, "--update-pubkey", key.setting, "--update-target", target],
  });
});

after(async () => {
  await app?.close();
  await new Promise((resolve) => server?.close(resolve));
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function openedUpdateWindows() {
  return (await app.bridge.invoke("testhost:windows")).ok.opened.filter((w) => w.label === "update");
}

test("the automatic check offers the release in the status bar and opens the update window", async () => {
  await app.page.getByRole("button", { name: "UPDATE v3.8.0" }).waitFor({ timeout: 60000 });
  await eventually(async () => {
    const opened = await openedUpdateWindows();
    assert.equal(opened.length, 1);
    assert.match(opened[0].page, /window=update&version=3\.8\.0/);
  }, "the update window opened");
});

test("a tampered release is refused with its reason and replaces nothing", async () => {
  served = Buffer.from(release);
  served[12] ^= 1;
  const update = await app.openPage("/?window=update&version=3.8.0");
  try {
    const install = update.page.getByRole("button", { name: "Download & restart" });
    await install.waitFor();
    await update.page.waitForFunction(() => !document.querySelector("footer button:last-child")?.disabled);
    await install.click();
    const error = update.page.getByTestId("update-error");
    await error.waitFor({ timeout: 60000 });
    await eventually(
      async () => assert.match(await error.innerText(), /^Update refused: signature check failed: the signature does not match the file/),
      "the refusal's reason shown",
    );
    assert.equal(await readFile(target, "utf8"), oldProgram);
    const calls = (await app.bridge.invoke("testhost:calls")).ok;
    assert.ok(!calls.some((c) => c.cmd === "process|restart"), "no restart after a refusal");
  } finally {
    await update.page.close();
  }
});

test("a signed release downloads with progress, installs over the program and restarts", async () => {
  served = release;
  const update = await app.openPage("/?window=update&version=3.8.0");
  try {
    await update.page.waitForFunction(() => !document.querySelector("footer button:last-child")?.disabled);
    await update.page.getByRole("button", { name: "Download & restart" }).click();
    await update.page.getByRole("button", { name: "Restarting…" }).waitFor({ timeout: 60000 });
    const restarted = async () => (await app.bridge.invoke("testhost:calls")).ok.some((c) => c.cmd === "process|restart" && c.window === "update");
    await eventually(restarted, "the page restarting after installing");
    assert.deepEqual(await readFile(target), release);
    assert.equal((await stat(target)).mode & 0o777, 0o750);
    await eventually(() => {
      const progress = app.events.list.filter((e) => e.name === "updater://download").map((e) => e.payload.event);
      assert.equal(progress.at(0), "Started");
      assert.equal(progress.at(-1), "Finished");
      assert.ok(progress.filter((e) => e === "Progress").length >= 1);
    }, "the download's progress events, Started to Finished");
  } finally {
    await update.page.close();
  }
});

test("a skipped version opens no window on the next load, but the status bar button still does", async () => {
  const update = await app.openPage("/?window=update&version=3.8.0");
  await update.page.getByRole("button", { name: "Skip this version" }).click();
  await update.page.close();
  const before = (await openedUpdateWindows()).length;
  await app.page.reload();
  const button = app.page.getByRole("button", { name: "UPDATE v3.8.0" });
  await button.waitFor({ timeout: 60000 });
  assert.equal((await openedUpdateWindows()).length, before, "the automatic check respects the skip");
  // Skipping closed the update window, so the button opens a new one.
  await button.click();
  await eventually(async () => assert.equal((await openedUpdateWindows()).length, before + 1), "the button opening a new update window");
});
