// Tests of the real window: each `startWindow` asks the WebDriver server (CORVEXA_WEBDRIVER, started
// by scripts/test.d/35-window-e2e with its X server and session bus) for a session that runs
// build/corvexa-test-window with "--automation", in fresh HOME and XDG folders of its own, and waits
// until the application page has rendered.
//
//   const app = await startWindow({ dialog: "/tmp/x/out.json" });   // every native dialog answers this
//   await app.open("/base64-converter", "base64-converter");
//   await app.invoke("app|name");                                   // through the window's bridge
//   await eventually(async () => (await app.log()).includes("dialog save"), "the save dialog");
//   await app.close();
//
// The session drives the page in its own world, as a user's page script would run; the bridge's world
// stays out of its reach.

import { mkdir, mkdtemp, readFile, rm, chmod } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createSession } from "./webdriver.mjs";
import { eventually, repoRoot } from "../harness.mjs";

export { eventually };

export const windowBinary = process.env.CORVEXA_TEST_WINDOW ?? join(repoRoot, "build", "corvexa-test-window");
export const APP_ORIGIN = "corvexa://localhost";

function driverUrl() {
  const url = process.env.CORVEXA_WEBDRIVER;
  if (!url) throw new Error("CORVEXA_WEBDRIVER is not set: run scripts/test.d/35-window-e2e");
  return url;
}

/**
 * Starts the window under a new session.
 *   dialog: the answer of every native file or message dialog (any JSON value); none: dialogs show.
 *   cwd:    the working folder of the process (default: its scratch folder).
 *   env:    more variables; a value of null leaves the variable out (e.g. { CORVEXA_TEST_LOG: null }).
 *   prepareHome: called with the fresh HOME before the window starts (a fixture's files in it).
 */
export async function startWindow({ dialog, cwd, env = {}, prepareHome } = {}) {
  const root = await mkdtemp(join(tmpdir(), "corvexa-window-"));
  const dirs = Object.fromEntries(["home", "data", "cache", "config", "runtime", "work"].map((d) => [d, join(root, d)]));
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
  await chmod(dirs.runtime, 0o700);
  await prepareHome?.(dirs.home);
  const logFile = join(root, "test.log");
  const variables = {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.runtime,
    NO_AT_BRIDGE: "1",
    GTK_USE_PORTAL: "0",
    CORVEXA_TEST_LOG: logFile,
    ...(dialog === undefined ? {} : { CORVEXA_TEST_DIALOG: JSON.stringify(dialog) }),
    ...env,
  };
  const assignments = Object.entries(variables)
    .filter(([, value]) => value !== null)
    .map(([name, value]) => `${name}=${value}`);
  // The server starts the program it is given with exactly the arguments given; env(1) sets the
  // session's own folders and working folder, then becomes the window.
  const unset = Object.entries(variables).filter(([, value]) => value === null).flatMap(([name]) => ["-u", name]);
  const args = ["-C", cwd ?? dirs.work, ...unset, ...assignments, windowBinary, "--automation"];
  let session;
  try {
    session = await createSession(driverUrl(), {
      "webkitgtk:browserOptions": { binary: "/usr/bin/env", args },
      // The window answers its own dialogs; the session must not dismiss one under it.
      unhandledPromptBehavior: "ignore",
    });
    await session.setTimeouts({ script: 30000, implicit: 0 });
  } catch (error) {
    await rm(root, { recursive: true, force: true });
    throw error;
  }
  const app = {
    session,
    root,
    ...dirs,
    /** The test log's text (empty before its first line). */
    log: () => readFile(logFile, "utf8").catch(() => ""),
    /** Calls a command through the window's own bridge from the page; answers { ok } or { err }. */
    invoke: (cmd, args = {}) =>
      session.executeAsync(
        `const [cmd, args, done] = arguments;
         const id = 1e9 + Math.floor(Math.random() * 1e6);
         const answer = (event) => {
           let reply;
           try { reply = JSON.parse(event.detail); } catch { return; }
           if (reply.id !== id) return;
           document.removeEventListener("corvexa:reply", answer);
           done("err" in reply ? { err: reply.err } : { ok: reply.ok ?? null });
         };
         document.addEventListener("corvexa:reply", answer);
         document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd, args }) }));`,
        [cmd, args],
      ),
    /** The visible text of the page. */
    bodyText: () => session.execute("return document.body.innerText"),
    /** Loads `path` of the application and waits for the element with data-testid `testid`. */
    async open(path, testid) {
      await session.navigate(APP_ORIGIN + path);
      await eventually(
        async () => (await session.execute(`return !!document.querySelector(arguments[0])`, [`[data-testid="${testid}"]`])) === true,
        `the page ${path}`,
      );
    },
    /** The element the CSS selector names, once it exists. */
    element: (css, what = css) => eventually(() => session.find(css), what),
    /** The element the XPath names, once it exists. */
    elementAt: (xpath, what = xpath) => eventually(() => session.findXPath(xpath), what),
    /** The button whose text is `name`, once it exists. */
    button: (name) => eventually(() => session.findXPath(`//button[normalize-space(.)=${xpathText(name)}]`), `the button ${name}`),
    async close() {
      await session.close().catch(() => undefined);
      // The server ends the window as the session ends; its engine's processes may still be writing
      // their last files into these folders for a moment.
      await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
  try {
    await eventually(
      async () =>
        (await session.execute(
          `let present = false;
           const mark = () => { present = true; };
           document.addEventListener("corvexa:present", mark);
           document.dispatchEvent(new CustomEvent("corvexa:probe"));
           document.removeEventListener("corvexa:present", mark);
           const root = document.getElementById("root");
           return present && location.href.startsWith(arguments[0] + "/") && !!(root && root.firstElementChild);`,
          [APP_ORIGIN],
        )) === true,
      "the application page with its bridge in the window",
    );
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

/** `text` as an XPath string literal. */
export function xpathText(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}
