// One small driver for a browser test that runs in both engines: headless Chromium against the test
// host (playwright-core) and the real window, WebKitGTK through its WebDriver server. Which one a run
// gets is CORVEXA_ENGINE ("chromium", the default, or "webkitgtk", set by the window runner).
//
//   import { startDriver } from "./driver.mjs";
//   const app = await startDriver({ prepareHome: (home) => writeFile(join(home, …), …) });
//   await app.open("/", "home-page");             // load a path, wait for an element's data-testid
//   await app.goto("/skills");                     // load a path
//   app.page                                       // a playwright Page, or window/page.mjs's likeness
//   await app.page.getByRole("button", { name: "Install" }).click();
//   await app.strokes("Control+b");              // typed as a keyboard sends it (in the real
//                                                  // window through the X server, xdotool)
//   await app.sideButton("back", 300, 200);      // the mouse's back or forward button pressed and
//   await app.pointerTo(10, 10);                  // the pointer moved at a point of the page, as a
//   await app.clickAt(10, 10);                    // mouse does them (in the real window through
//                                                  // the X server, xdotool)
//   await app.hold("Control"); await app.release("Control");  // a key held down and let go (the
//                                                  // real window's through the X server)
//   await app.keyboard.press("Control+k");        // app.evaluate, app.keyboard, app.mouse and
//   await app.setViewportSize({ width: 800, height: 600 });   // app.setViewportSize are the page's
//   await app.invoke("project_add", { path });    // through the page's bridge
//   await app.bridge.invoke("project_add", { path }); // from node (in the real window, the page's)
//   await app.requestClose();                      // the window manager's close of "main"
//   await app.pageErrors();                        // the page's uncaught errors (in the real window
//                                                  // since the shown document loaded)
//   await app.listening("skills-changed");        // whether the shown document listens to the event
//   await app.close();
//
// The page's part is the part of playwright's Page and Locator that window/page.mjs names, so a test
// or helper written for a Page (focus-ring.mjs) takes either. A file whose tests run through this
// driver in both engines says so in its header with the line "// engines: chromium webkitgtk"; a file
// that runs in one engine only names it and says why after a semicolon
// ("// engines: chromium; not webkitgtk: …"), and a test of a shared file that one engine cannot run
// gives the reason as its skip (`onlyIn`). The runners read the line (enginesOf below).

import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, startApp } from "./harness.mjs";

export { eventually };

export const ENGINES = ["chromium", "webkitgtk"];
export const engine = process.env.CORVEXA_ENGINE ?? "chromium";

/** The engines a test file's header line names; a file without the line runs in Chromium only. */
export async function enginesOf(file) {
  const head = (await readFile(file, "utf8")).slice(0, 4000);
  const line = /^\/\/ engines: ([^\n]*)$/m.exec(head);
  if (!line) return ["chromium"];
  return line[1].split(";")[0].split(/[\s,]+/).filter((name) => ENGINES.includes(name));
}

/** Starts the application in the run's engine. `prepareHome(home)` puts a fixture's files into the
 * fresh home folder before the application starts. */
export async function startDriver(options = {}) {
  return engine === "webkitgtk" ? startWebKit(options) : startChromium(options);
}

/** Options for node:test's `test` that run the test in `name` only, saying why not in the other. */
export function onlyIn(name, why) {
  return engine === name ? {} : { skip: `not in ${engine}: ${why}` };
}

// What both back ends answer the same way, around a page of either kind.
function around(page, rest) {
  return {
    page,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    keyboard: page.keyboard,
    mouse: page.mouse,
    setViewportSize: (size) => page.setViewportSize(size),
    async open(path, testid) {
      await rest.goto(path);
      await page.getByTestId(testid).first().waitFor();
    },
    ...rest,
  };
}

async function startChromium({ prepareHome } = {}) {
  const home = prepareHome ? await mkdtemp(join(tmpdir(), "corvexa-driver-home-")) : undefined;
  if (home) await prepareHome(home);
  const app = await startApp({ home });
  // Playwright's mouse has no back or forward button; the browser's own input does.
  let input = null;
  const mouseInput = async (event) => {
    input ??= app.page.context().newCDPSession(app.page);
    await (await input).send("Input.dispatchMouseEvent", event);
  };
  return around(app.page, {
    engine: "chromium",
    app,
    home: app.host.home,
    goto: (path) => app.goto(path),
    invoke: (cmd, args) => app.invoke(cmd, args),
    bridge: app.bridge,
    pageErrors: async () => app.pageErrors.map(String),
    listening: (event) => app.page.evaluate((name) => window.__corvexaBridge?.listening(name) ?? false, event),
    strokes: async (...chords) => {
      for (const chord of chords) await app.page.keyboard.press(chord);
    },
    async sideButton(button, x, y) {
      const at = { x: Math.round(x), y: Math.round(y) };
      await mouseInput({ type: "mouseMoved", ...at });
      await mouseInput({ type: "mousePressed", ...at, button, buttons: SIDE_BUTTONS[button].mask, clickCount: 1 });
      await mouseInput({ type: "mouseReleased", ...at, button, buttons: 0, clickCount: 1 });
    },
    pointerTo: (x, y) => mouseInput({ type: "mouseMoved", x: Math.round(x), y: Math.round(y) }),
    clickAt: (x, y) => app.page.mouse.click(Math.round(x), Math.round(y)),
    hold: (key) => app.page.keyboard.down(key),
    release: (key) => app.page.keyboard.up(key),
    async requestClose() {
      const answer = await app.bridge.invoke("testhost:close_requested", { window: "main" });
      if (!answer.ok?.prevented) throw new Error(`the close went through: ${JSON.stringify(answer)}`);
    },
    async close() {
      await app.close();
      if (home) await rm(home, { recursive: true, force: true });
    },
  });
}

const run = promisify(execFile);

// The mouse's back and forward buttons: the browser's names and held-buttons bits, and X's numbers.
const SIDE_BUTTONS = { back: { mask: 8, x: "8" }, forward: { mask: 16, x: "9" } };

// A playwright chord ("Control+Shift+Tab", "Alt+ArrowLeft", "Control+/") in xdotool's key names.
const XDOTOOL_KEYS = { Control: "ctrl", Shift: "shift", Alt: "alt", Meta: "super", Enter: "Return", ArrowLeft: "Left", ArrowRight: "Right", ArrowUp: "Up", ArrowDown: "Down", "/": "slash", ",": "comma", "=": "equal", "-": "minus", "+": "plus", "`": "grave", "[": "bracketleft", "]": "bracketright", " ": "space" };
function xdotoolChord(chord) {
  return chord
    .split("+")
    .map((part) => (part === "" ? "+" : part))
    .map((key) => XDOTOOL_KEYS[key] ?? key)
    .join("+");
}

// The X window of the application's main window.
async function windowId() {
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Corvexa$"]);
  const ids = stdout.split("\n").filter(Boolean);
  if (ids.length === 0) throw new Error("no window titled Corvexa");
  return ids[0];
}

async function startWebKit({ prepareHome } = {}) {
  const { startWindow, APP_ORIGIN } = await import("./window/harness.mjs");
  const { webDriverPage } = await import("./window/page.mjs");
  // The window's hook runs this in each document once it has loaded.
  const scripts = await mkdtemp(join(tmpdir(), "corvexa-driver-script-"));
  // It records the page's errors, and the events the page listens to: a listen call whose answer
  // came back (the calls and answers cross to the bridge's world as events on the document).
  const recorder = join(scripts, "errors.js");
  await writeFile(
    recorder,
    `window.__pageErrors = [];
     addEventListener("error", (event) => window.__pageErrors.push(String(event.error ?? event.message)));
     addEventListener("unhandledrejection", (event) => window.__pageErrors.push(String(event.reason)));
     window.__listening = new Set();
     const asked = new Map();
     const read = (text) => { try { return JSON.parse(String(text).split("\\n")[0]); } catch { return null; } };
     document.addEventListener("corvexa:invoke", (event) => {
       const call = read(event.detail);
       if (call?.cmd === "event|listen") asked.set(call.id, call.args?.event);
     });
     document.addEventListener("corvexa:reply", (event) => {
       const reply = read(event.detail);
       if (reply && asked.has(reply.id) && "ok" in reply) window.__listening.add(asked.get(reply.id));
     });`,
  );
  let app;
  try {
    app = await startWindow({ prepareHome, env: { CORVEXA_TEST_PAGE_SCRIPT: recorder } });
  } catch (error) {
    await rm(scripts, { recursive: true, force: true });
    throw error;
  }
  const goto = async (path) => {
    await app.session.navigate(new URL(path, APP_ORIGIN).toString());
    await eventually(async () => (await app.session.execute("const r = document.getElementById('root'); return !!(r && r.firstElementChild)")) === true, `the page ${path}`);
  };
  const held = new Set();
  return around(webDriverPage(app.session, { navigate: goto }), {
    engine: "webkitgtk",
    app,
    home: app.home,
    goto,
    invoke: (cmd, args) => app.invoke(cmd, args),
    // The window has no bridge outside its page: a call from the test goes through the page.
    bridge: { invoke: (cmd, args) => app.invoke(cmd, args) },
    pageErrors: () => app.session.execute("return window.__pageErrors ?? []"),
    listening: (event) => app.session.execute("return window.__listening?.has(arguments[0]) ?? false", [event]),
    // WebDriver's keys are events the engine makes up (its Shift+Tab is not a keyboard's, which X
    // sends as ISO_Left_Tab); these go through the X server to the focused window, as typed.
    // A key held down stays held through them (xdotool would otherwise lift it for each stroke).
    strokes: (...chords) => run("xdotool", ["key", ...(held.size === 0 ? ["--clearmodifiers"] : []), ...chords.map(xdotoolChord)]),
    // The pointer goes through the X server as well, at a point of the window's page.
    sideButton: async (button, x, y) =>
      run("xdotool", ["mousemove", "--window", await windowId(), String(Math.round(x)), String(Math.round(y)), "click", SIDE_BUTTONS[button].x]),
    pointerTo: async (x, y) => run("xdotool", ["mousemove", "--window", await windowId(), String(Math.round(x)), String(Math.round(y))]),
    clickAt: async (x, y) => run("xdotool", ["mousemove", "--window", await windowId(), String(Math.round(x)), String(Math.round(y)), "click", "1"]),
    hold: (key) => {
      held.add(key);
      return run("xdotool", ["keydown", xdotoolChord(key)]);
    },
    release: async (key) => {
      await run("xdotool", ["keyup", xdotoolChord(key)]);
      held.delete(key);
    },
    // The X server's client message a window manager sends for its close button.
    async requestClose() {
      await run("python3", [new URL("./window/close-window.py", import.meta.url).pathname, await windowId()]);
    },
    async close() {
      await app.close();
      await rm(scripts, { recursive: true, force: true });
    },
  });
}
