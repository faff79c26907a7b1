// Browser tests against the real core: starts build/corvexa-testhost with a fresh HOME and data folder,
// reads its READY line, and opens the page in headless Chromium through playwright-core.
//
//   import { test, before, after } from "node:test";
//   import { startApp } from "./harness.mjs";
//   let app;
//   before(async () => (app = await startApp()));
//   after(() => app?.close());
//   test("…", async () => {
//     await app.invoke("project_list");            // through the page's own platform module
//     await app.bridge.invoke("app|name");          // straight from node, same token
//     await app.events.waitFor("projects-changed"); // every event the core emits
//     app.page                                      // the playwright Page
//     const update = await app.openPage("/?window=update&version=3.8.0"); // a second page
//     await update.invoke("process|restart");
//   });
//
// A call answers { ok: value } or { err: text }, never throws for a refused command.

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer as createNetServer } from "node:net";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "..", "..");
export const testHostBinary = process.env.CORVEXA_TESTHOST ?? join(repoRoot, "build", "corvexa-testhost");
export const chromiumPath = process.env.CORVEXA_CHROMIUM ?? "/usr/bin/chromium";

export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const READY = /^READY (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)$/;

/** Starts the test host; resolves once it printed READY. */
/** `codexHome`: the CODEX_HOME the core sees (none: Codex's folder is the test home's .codex). */
export async function startTestHost({ timeoutMs = 20000, dataDir, home, codexHome, args = [], env = {} } = {}) {
  const root = await mkdtemp(join(tmpdir(), "corvexa-e2e-"));
  const data = dataDir ?? join(root, "data");
  const homeDir = home ?? join(root, "home");
  const { mkdir } = await import("node:fs/promises");
  await mkdir(homeDir, { recursive: true });
  const codexArgs = codexHome ? ["--codex-home", codexHome] : [];
  const child = spawn(testHostBinary, ["--data-dir", data, "--home", homeDir, ...codexArgs, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, HOME: homeDir, XDG_DATA_HOME: join(homeDir, ".local", "share"), ...env },
  });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
    if (process.env.CORVEXA_E2E_VERBOSE) process.stderr.write(d);
  });
  const exited = new Promise((res) => child.once("exit", (code, signal) => res({ code, signal })));
  const ready = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`test host printed no READY line in ${timeoutMs} ms\n${stderr}`)), timeoutMs);
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      clearTimeout(timer);
      const m = READY.exec(line);
      m ? res({ url: `${m[1]}/?token=${m[3]}`, origin: m[1], port: Number(m[2]), token: m[3] }) : rej(new Error(`unexpected first line: ${line}`));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      rej(new Error(`test host exited (${code}) before READY\n${stderr}`));
    });
  });
  return {
    ...ready,
    dataDir: data,
    home: homeDir,
    process: child,
    stderr: () => stderr,
    /** SIGTERM and wait; resolves with the exit code. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const result = await exited;
      await rm(root, { recursive: true, force: true });
      return result;
    },
  };
}

/** Node-side bridge client with the host's token. `window` picks the calling window ("main" default). */
export function bridgeClient(host) {
  return {
    async invoke(cmd, args = {}, { window, headers = {} } = {}) {
      const res = await fetch(`${host.origin}/__bridge/invoke`, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          "X-Bridge-Token": host.token,
          ...(window ? { "X-Bridge-Window": window } : {}),
          ...headers,
        },
        body: JSON.stringify({ cmd, args }),
      });
      return res.json();
    },
  };
}

/** Records every event of the core from the server-sent event stream. */
export async function eventRecorder(host) {
  const controller = new AbortController();
  const res = await fetch(`${host.origin}/__bridge/events?token=${host.token}`, { signal: controller.signal });
  if (!res.ok) throw new Error(`event stream refused: ${res.status}`);
  const list = [];
  const waiters = new Set();
  const check = () => {
    for (const w of [...waiters]) {
      const hit = list.find((e) => e.name === w.name && w.predicate(e.payload));
      if (hit) {
        waiters.delete(w);
        w.resolve(hit);
      }
    }
  };
  const decoder = new TextDecoder();
  let buffer = "";
  (async () => {
    try {
      for await (const chunk of res.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = "message";
          const data = [];
          for (const line of block.split("\n")) {
            if (line.startsWith("event: ")) name = line.slice(7);
            else if (line.startsWith("data: ")) data.push(line.slice(6));
          }
          if (data.length) {
            list.push({ name, payload: JSON.parse(data.join("\n")) });
            check();
          }
        }
      }
    } catch {
      // aborted
    }
  })();
  return {
    list,
    /** Resolves with the first event named `name` whose payload passes `predicate`; the ceiling only ends a hang. */
    waitFor(name, predicate = () => true, timeoutMs = EVENTUALLY_MS) {
      return new Promise((resolvePromise, reject) => {
        const w = { name, predicate, resolve: resolvePromise };
        waiters.add(w);
        check();
        setTimeout(() => {
          if (waiters.delete(w)) reject(new Error(`no event ${name} within ${timeoutMs} ms`));
        }, timeoutMs);
      });
    },
    close: () => controller.abort(),
  };
}

export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), "corvexa-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
  });
  // Every plain wait of a test (a click's target, a locator's state, a page function) gets the same
  // generous ceiling as the retried checks: on a loaded two-core machine a page load alone can pass
  // the library's default of 30 s.
  context.setDefaultTimeout(EVENTUALLY_MS);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Calls `cmd` through the platform module of `page`; answers { ok } or { err }. */
export function invokeIn(page, cmd, args = {}) {
  return page.evaluate(
    ([c, a]) =>
      window.__corvexaBridge.invoke(c, a).then(
        (ok) => ({ ok: ok ?? null }),
        (e) => ({ err: String(e) }),
      ),
    [cmd, args],
  );
}

/**
 * The whole road: a test host, a browser with the page loaded, a node-side bridge client and the event
 * recorder. `app.invoke` calls through the page's own platform module (window.__corvexaBridge, present
 * only under the test host's transport).
 */
export async function startApp({ path = "/", waitForBridge = true, hostArgs = [], env = {}, home } = {}) {
  const host = await startTestHost({ args: hostArgs, env, home });
  let browser;
  try {
    browser = await launchBrowser();
    const events = await eventRecorder(host);
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e));
    // A page of the application, with the token that lets it reach the host.
    const appUrl = (pagePath) => {
      const url = new URL(pagePath, host.origin);
      url.searchParams.set("token", host.token);
      return url.toString();
    };
    const target = appUrl(path);
    await page.goto(target);
    if (waitForBridge) await page.waitForFunction(() => Boolean(window.__corvexaBridge), null, { timeout: EVENTUALLY_MS });
    // Another page of the application (for example the update window's "/?window=update&version=…").
    const openPage = async (pagePath) => {
      const extra = await browser.context.newPage();
      await extra.goto(appUrl(pagePath));
      await extra.waitForFunction(() => Boolean(window.__corvexaBridge), null, { timeout: EVENTUALLY_MS });
      return { page: extra, invoke: (cmd, args = {}) => invokeIn(extra, cmd, args) };
    };
    return {
      host,
      page,
      openPage,
      browser,
      events,
      pageErrors,
      bridge: bridgeClient(host),
      url: target,
      /** Opens another path of the application in the main page. */
      goto: (pagePath) => page.goto(appUrl(pagePath)),
      invoke: (cmd, args = {}) => invokeIn(page, cmd, args),
      async close() {
        events.close();
        await browser.close().catch(() => undefined);
        return host.stop();
      },
    };
  } catch (e) {
    await browser?.close().catch(() => undefined);
    await host.stop();
    throw e;
  }
}

const PALETTE_PLACEHOLDER = "Jump to tools, projects, agents & terminals…";

/**
 * Opens the command palette with Ctrl+K and waits until it shows. A key pressed while a page is still
 * being set up (its chunk loading, the last palette closing) can reach no listener on a loaded
 * machine: the key is pressed again only while the palette is not shown, so it is never closed again.
 */
export async function openPalette(page) {
  const input = page.getByPlaceholder(PALETTE_PLACEHOLDER);
  await eventually(async () => {
    if (await input.isVisible()) return true;
    await page.keyboard.press("Control+k");
    await input.waitFor({ timeout: 5000 });
    return true;
  }, "the command palette to open");
  return input;
}

/** Opens a tool through the command palette by typing its name, and waits for its page. */
export async function openFromPalette(page, id, name) {
  await (await openPalette(page)).fill(name);
  await page.keyboard.press("Enter");
  await page.getByTestId(id).waitFor();
}

// One way to read the page (or the world it writes to) after an action: the check runs again until it
// passes or the ceiling passes, so a slow round trip on a loaded machine only takes longer. The ceiling
// is generous on purpose; it only ends a run that would otherwise hang.
export const EVENTUALLY_MS = Number(process.env.CORVEXA_E2E_EVENTUALLY_MS ?? 60000);

/**
 * Runs `check` until it neither throws nor returns false, and resolves with what it returned.
 *   await eventually(async () => assert.equal(await tab.getAttribute("aria-selected"), "true"), "the Overview tab selected");
 *   const text = await eventually(() => readFile(file, "utf8"), "the saved file");
 * On the ceiling it fails naming `what` and with the last assertion's message (expected and actual).
 */
export async function eventually(check, what, { timeoutMs = EVENTUALLY_MS, intervalMs = 25 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value !== false) return value;
      last = undefined;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const why = last ? `: ${last.message ?? last}` : " (the check kept answering false)";
      const error = new Error(`waited ${timeoutMs} ms for ${what}${why}`);
      if (last) error.cause = last;
      throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
    intervalMs = Math.min(intervalMs * 2, 200);
  }
}

/**
 * Pastes `text` into `box` as a user does: the text is put on the clipboard through a copy event of
 * the page, then Ctrl+V goes to the focused box. `beforePaste` runs between the two (a bench starts
 * its clock there).
 */
export async function pasteText(page, box, text, { beforePaste } = {}) {
  await page.evaluate((text) => {
    document.addEventListener("copy", (event) => {
      event.clipboardData.setData("text/plain", text);
      event.preventDefault();
    }, { once: true });
  }, text);
  await box.focus();
  await page.keyboard.press("Control+C");
  await beforePaste?.();
  await page.keyboard.press("Control+V");
}

/** A loopback port that was free a moment ago (for a server the page starts itself). */
/**
 * An outside agent's tool call to the MCP endpoint (`{ port, secret }` of its endpoint file), held by
 * the core while it waits for the user's approval: `answer` resolves with the call's result (null
 * once hung up), `state.answered` tells whether it came; `hangUp` ends the agent's connection, which
 * withdraws the call.
 */
export function askApproval(endpoint, name, args) {
  const hangUp = new AbortController();
  const state = { answered: false };
  const answer = fetch(`http://127.0.0.1:${endpoint.port}/mcp`, {
    method: "POST",
    signal: hangUp.signal,
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${endpoint.secret}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  })
    .then((response) => response.json())
    .then(
      (reply) => {
        state.answered = true;
        return reply.result;
      },
      () => null,
    );
  return { answer, state, hangUp: () => hangUp.abort() };
}

export async function freePort() {
  const server = createNetServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
