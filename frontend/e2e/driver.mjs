// One small driver for a browser test that runs in both engines: headless Chromium against the test
// host (playwright-core) and the real window, WebKitGTK through its WebDriver server. Which one a run
// gets is CORVEXA_ENGINE ("chromium", the default, or "webkitgtk", set by the window runner).
//
//   import { startDriver } from "./driver.mjs";
//   const app = await startDriver();
//   await app.open("/", "home-page");                       // load a path, wait for a data-testid
//   await app.keyboard.press("Control+k");                   // to the focused element, as typed
//   await app.keyboard.down("Control"); …; await app.keyboard.up("Control");
//   await app.mouse.move(900, 500); await app.mouse.click(20, 780);
//   await app.click("[data-testid=sidebar] a");              // the first element the CSS names
//   await app.evaluate((selector) => !!document.querySelector(selector), "main");  // in the page
//   await app.setViewportSize({ width: 800, height: 600 });
//   await app.invoke("project_add", { path });              // through the page's bridge
//   await app.requestClose();                                // the window manager's close of "main"
//   await app.close();
//
// `evaluate`, `keyboard`, `mouse` and `setViewportSize` have the playwright Page's shapes, so a helper
// written for a Page (focus-ring.mjs) takes the driver as it is. A file whose tests all run through
// this driver says so in its header with the line "// engines: chromium webkitgtk"; a file that runs
// in one engine only names it and says why after a semicolon
// ("// engines: chromium; not webkitgtk: …"). The runners read that line (enginesOf below).

import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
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

/** Starts the application in the run's engine. `home`: a prepared home folder (Chromium only). */
export async function startDriver(options = {}) {
  return engine === "webkitgtk" ? startWebKit(options) : startChromium(options);
}

async function startChromium({ home } = {}) {
  const app = await startApp({ home });
  const page = app.page;
  return {
    engine: "chromium",
    app,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    keyboard: page.keyboard,
    mouse: page.mouse,
    setViewportSize: (size) => page.setViewportSize(size),
    async open(path, testid) {
      await app.goto(path);
      await page.getByTestId(testid).first().waitFor();
    },
    click: (css) => page.locator(css).first().click(),
    invoke: (cmd, args) => app.invoke(cmd, args),
    async requestClose() {
      const answer = await app.bridge.invoke("testhost:close_requested", { window: "main" });
      if (!answer.ok?.prevented) throw new Error(`the close went through: ${JSON.stringify(answer)}`);
    },
    close: () => app.close(),
  };
}

// WebDriver's key values (the Unicode private-use points of the protocol) for the names playwright
// uses; a single character stands for itself.
const KEYS = {
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  Meta: "\uE03D",
  Escape: "\uE00C",
  Enter: "\uE007",
  Tab: "\uE004",
  Backspace: "\uE003",
  Space: " ",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Home: "\uE011",
  End: "\uE010",
};
const keyValue = (name) => {
  if (KEYS[name]) return KEYS[name];
  if ([...name].length === 1) return name;
  throw new Error(`no WebDriver key for ${name}`);
};

const run = promisify(execFile);

async function startWebKit() {
  const { startWindow } = await import("./window/harness.mjs");
  const app = await startWindow({});
  const { session } = app;
  const keys = (...actions) => session.actions([{ type: "key", id: "keyboard", actions }]);
  const pointer = (...actions) => session.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }]);
  const keyboard = {
    async press(chord) {
      const names = chord.split("+").map((part) => (part === "" ? "+" : part));
      const values = names.map(keyValue);
      await keys(...values.map((value) => ({ type: "keyDown", value })), ...values.reverse().map((value) => ({ type: "keyUp", value })));
    },
    down: (name) => keys({ type: "keyDown", value: keyValue(name) }),
    up: (name) => keys({ type: "keyUp", value: keyValue(name) }),
    type: (text) => keys(...[...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }])),
  };
  const at = (x, y) => ({ type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y), duration: 0 });
  const mouse = {
    move: (x, y) => pointer(at(x, y)),
    click: (x, y) => pointer(at(x, y), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }),
  };
  return {
    engine: "webkitgtk",
    app,
    // The function's source runs in the page with the argument; a promise it answers is awaited.
    evaluate: (fn, arg) => session.execute(`return (${fn.toString()})(arguments[0]);`, [arg ?? null]),
    keyboard,
    mouse,
    async setViewportSize({ width, height }) {
      // Without a window manager the window has no frame: its size is the page's.
      await session.setWindowRect({ width, height });
      await eventually(
        async () => {
          const inner = await session.execute("return [innerWidth, innerHeight]");
          if (inner[0] !== width || inner[1] !== height) throw new Error(`the page is ${inner.join("x")}, not ${width}x${height}`);
        },
        `the window at ${width}x${height}`,
      );
    },
    open: (path, testid) => app.open(path, testid),
    click: async (css) => session.click(await app.element(css)),
    invoke: (cmd, args) => app.invoke(cmd, args),
    // The X server's client message a window manager sends for its close button.
    async requestClose() {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Corvexa$"]);
      const ids = stdout.split("\n").filter(Boolean);
      if (ids.length === 0) throw new Error("no window titled Corvexa");
      await run("python3", [new URL("./window/close-window.py", import.meta.url).pathname, ids[0]]);
    },
    close: () => app.close(),
  };
}
