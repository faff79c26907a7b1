// The part of playwright's Page and Locator that the browser tests use, over a WebDriver session of
// the real window, so that one test drives either engine (see ../driver.mjs):
//   finders (on the page and on every locator): getByTestId / getByRole(role, { name, exact,
//     selected }) / getByText / getByLabel / getByPlaceholder / getByAltText / getByTitle /
//     locator(css), and
//     filter({ hasText }) / first() / nth(i) / last();
//   a locator's waitFor({ state }) / click({ position }) / fill / check / uncheck / focus / hover /
//     evaluate / evaluateAll / count / innerText / textContent / innerHTML / allTextContents /
//     inputValue / getAttribute / isVisible / isEnabled / boundingBox / selectOption /
//     pressSequentially;
//   the page's evaluate / waitForFunction / waitForSelector / waitForTimeout / goto / goBack /
//     keyboard / mouse / setViewportSize / screenshot.
// A locator is found again by every call in the page itself, as playwright's is; a call that needs
// one element waits (through `eventually`) until the locator names one that is shown. Roles and
// accessible names follow the ARIA rules as far as the application's markup needs them: the explicit
// role, else the element's implicit one; the name from aria-label, aria-labelledby, a label, the
// text, the title.

import { writeFile } from "node:fs/promises";
import { eventually } from "../harness.mjs";

// Runs in the page: `find(steps)` answers the elements a chain of steps names (JSON), in document
// order. Scripts work on the elements in the page: a list of element references handed back in is
// not turned into elements again by every WebDriver server.
const FIND = String.raw`
const find = (steps) => {
const norm = (s) => (s ?? "").replace(/\s+/g, " ").trim();
const visible = (el) => {
  if (!el.isConnected || el.getClientRects().length === 0) return false;
  const style = getComputedStyle(el);
  return style.visibility !== "hidden" && style.visibility !== "collapse";
};
const IMPLICIT = [
  ["button", "button, input[type=button], input[type=submit], input[type=reset], summary"],
  ["link", "a[href], area[href]"],
  ["textbox", "textarea, input:not([type]), input[type=text], input[type=email], input[type=url], input[type=tel], input[type=password], input[type=search]"],
  ["searchbox", "input[type=search]"],
  ["checkbox", "input[type=checkbox]"],
  ["radio", "input[type=radio]"],
  ["combobox", "select:not([multiple])"],
  ["listbox", "select[multiple]"],
  ["option", "option"],
  ["slider", "input[type=range]"],
  ["spinbutton", "input[type=number]"],
  ["heading", "h1, h2, h3, h4, h5, h6"],
  ["img", "img[alt]:not([alt=''])"],
  ["list", "ul, ol"],
  ["listitem", "li"],
  ["navigation", "nav"],
  ["main", "main"],
  ["table", "table"],
  ["row", "tr"],
  ["cell", "td"],
  ["columnheader", "th"],
  ["dialog", "dialog"],
];
const roleOf = (el) => {
  const explicit = el.getAttribute("role");
  if (explicit) return explicit.split(/\s+/)[0];
  for (const [role, css] of IMPLICIT) if (el.matches(css)) return role;
  return null;
};
const nameOf = (el) => {
  const label = el.getAttribute("aria-label");
  if (label && label.trim()) return norm(label);
  const by = el.getAttribute("aria-labelledby");
  if (by) return norm(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
  if (el.labels && el.labels.length) return norm([...el.labels].map((l) => l.textContent).join(" "));
  if (el.matches("input[type=button], input[type=submit], input[type=reset]")) return norm(el.value);
  if (el.matches("img")) return norm(el.alt);
  if (!el.matches("input, textarea, select")) {
    const text = norm(el.textContent);
    if (text) return text;
  }
  return norm(el.getAttribute("title") || el.getAttribute("placeholder") || "");
};
const matches = (value, wanted, exact) => {
  if (wanted && typeof wanted === "object") return new RegExp(wanted.source, wanted.flags).test(value);
  return exact ? value === wanted : value.toLowerCase().includes(String(wanted).toLowerCase());
};
const below = (roots, css) => {
  const found = new Set();
  for (const root of roots) for (const el of root.querySelectorAll(css)) found.add(el);
  return [...found];
};
let current = [document.documentElement];
let top = true;
for (const step of steps) {
  if (step.hasText !== undefined) {
    current = current.filter((el) => matches(norm(el.textContent), step.hasText, false));
    continue;
  }
  if (step.nth !== undefined) {
    const i = step.nth < 0 ? current.length + step.nth : step.nth;
    current = current[i] ? [current[i]] : [];
    continue;
  }
  const scope = top ? [document] : current;
  top = false;
  if (step.css) current = below(scope, step.css);
  else if (step.testid) current = below(scope, "[data-testid=" + JSON.stringify(step.testid) + "]");
  else if (step.placeholder !== undefined)
    current = below(scope, "[placeholder]").filter((el) => matches(norm(el.getAttribute("placeholder")), step.placeholder, step.exact));
  else if (step.title !== undefined)
    current = below(scope, "[title]").filter((el) => matches(norm(el.getAttribute("title")), step.title, step.exact));
  else if (step.alt !== undefined)
    current = below(scope, "[alt]").filter((el) => matches(norm(el.getAttribute("alt")), step.alt, step.exact));
  else if (step.label !== undefined)
    current = below(scope, "input, textarea, select, [aria-label], [aria-labelledby]").filter((el) => {
      const own = el.getAttribute("aria-label");
      const labels = [own, ...[...(el.labels ?? [])].map((l) => l.textContent)];
      const by = el.getAttribute("aria-labelledby");
      if (by) labels.push(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
      return labels.some((text) => text != null && matches(norm(text), step.label, step.exact));
    });
  else if (step.role)
    current = below(scope, "*").filter(
      (el) => roleOf(el) === step.role && visible(el) && (step.name === undefined || matches(nameOf(el), step.name, step.exact)) &&
        (step.selected === undefined || (el.getAttribute("aria-selected") === "true") === step.selected),
    );
  else if (step.text !== undefined) {
    const hits = below(scope, "*").filter((el) => !el.matches("script, style, head, head *") && matches(norm(el.textContent), step.text, step.exact));
    // The innermost elements that hold the text, as playwright picks them.
    current = hits.filter((el) => !hits.some((other) => other !== el && el.contains(other)));
  }
}
return current;
};
`;

const KEYS = {
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  Meta: "\uE03D",
  Escape: "\uE00C",
  Enter: "\uE007",
  Tab: "\uE004",
  Backspace: "\uE003",
  Delete: "\uE017",
  Space: " ",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Home: "\uE011",
  End: "\uE010",
  PageUp: "\uE00E",
  PageDown: "\uE00F",
};
export function keyValue(name) {
  if (KEYS[name]) return KEYS[name];
  if ([...name].length === 1) return name;
  throw new Error(`no WebDriver key for ${name}`);
}

// A text or pattern for a finder, as JSON can carry it.
const wanted = (value) => (value instanceof RegExp ? { source: value.source, flags: value.flags } : value);

// A script's arguments: an argument left out stays undefined in the page, as playwright passes it.
const withArg = (first, arg) => (arg === undefined ? [first] : [first, arg]);

// `fn` with `arg`, written out to run in the page: the function's source is evaluated there.
const call = (fn, prefix = "") => `return (${fn.toString()})(${prefix}arguments[1]);`;

/** The playwright-shaped page over `session` (a WebDriver session of ./webdriver.mjs). */
export function webDriverPage(session, { navigate } = {}) {
  // `body` runs with `found`, the elements of `steps`, and `arg`.
  const inPage = (steps, body, arg) => session.execute(`${FIND}const found = find(arguments[0]); const arg = arguments[1];\n${body}`, [steps, arg ?? null]);
  const keys = (...actions) => session.actions([{ type: "key", id: "keyboard", actions }]);
  const pointer = (...actions) =>
    session.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }]);
  const at = (x, y, origin = "viewport") => ({ type: "pointerMove", origin, x: Math.round(x), y: Math.round(y), duration: 0 });

  const locator = (steps) => {
    const finder = (step) => locator([...steps, step]);
    // The one element named, once it exists (and, for an action, is shown).
    const one = (what, shown = true) =>
      eventually(async () => {
        const answer = await inPage(
          steps,
          `if (found.length !== 1) return found.length + " elements match";
           const r = found[0].getBoundingClientRect();
           return arg && !(r.width > 0 && r.height > 0) ? "not shown" : found[0];`,
          shown,
        );
        if (typeof answer === "string") throw new Error(`${JSON.stringify(steps)}: ${answer}`);
        return answer;
      }, what);
    // `fn` on the one element, once it exists.
    // (The answer stays wrapped while `eventually` waits: a false value is an answer, not a retry.)
    const run = async (fn, arg, what) =>
      (
        await eventually(async () => {
          const answer = await inPage(
            steps,
            `if (found.length !== 1) return { missing: found.length + " elements match" };
             return { value: (${fn.toString()})(found[0], ...arg) };`,
            arg === undefined ? [] : [arg],
          );
          if (answer.missing) throw new Error(`${JSON.stringify(steps)}: ${answer.missing}`);
          return answer;
        }, what)
      ).value;
    return {
      locator: (css) => finder({ css }),
      getByTestId: (testid) => finder({ testid }),
      getByRole: (role, { name, exact, selected } = {}) => finder({ role, name: wanted(name), exact, selected }),
      getByText: (text, { exact } = {}) => finder({ text: wanted(text), exact }),
      getByLabel: (label, { exact } = {}) => finder({ label: wanted(label), exact }),
      getByPlaceholder: (placeholder, { exact } = {}) => finder({ placeholder: wanted(placeholder), exact }),
      getByAltText: (alt, { exact } = {}) => finder({ alt: wanted(alt), exact }),
      getByTitle: (title, { exact } = {}) => finder({ title: wanted(title), exact }),
      filter: ({ hasText }) => finder({ hasText: wanted(hasText) }),
      first: () => finder({ nth: 0 }),
      last: () => finder({ nth: -1 }),
      nth: (nth) => finder({ nth }),
      count: () => inPage(steps, "return found.length;"),
      async waitFor({ state = "visible", timeout } = {}) {
        await eventually(
          async () => {
            const [count, shown] = await inPage(steps, "return [found.length, found.some((el) => el.getClientRects().length > 0)];");
            const ok = { attached: count > 0, detached: count === 0, visible: shown, hidden: !shown }[state];
            if (!ok) throw new Error(`${JSON.stringify(steps)} not ${state}`);
          },
          `${JSON.stringify(steps)} ${state}`,
          timeout ? { timeoutMs: timeout } : undefined,
        );
      },
      async click({ position } = {}) {
        const element = await one(`${JSON.stringify(steps)} to click`);
        if (!position) return session.click(element);
        // The point in the window, the element's corner brought into view first.
        const [left, top] = await session.execute(
          `const el = arguments[0];
           if (el.getBoundingClientRect().top < 0 || el.getBoundingClientRect().top >= innerHeight) el.scrollIntoView({ block: "start" });
           const r = el.getBoundingClientRect();
           return [r.left, r.top];`,
          [element],
        );
        await pointer(at(left + position.x, top + position.y), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
      },
      async hover() {
        await pointer({ type: "pointerMove", origin: await one(`${JSON.stringify(steps)} to hover`), x: 0, y: 0, duration: 0 });
      },
      // As playwright fills: the field's text selected and replaced by one edit of the user's kind
      // (an input event the page hears), not typed key by key.
      async fill(text) {
        await one(`${JSON.stringify(steps)} to fill`);
        await run(
          (el, value) => {
            el.focus();
            try {
              if (typeof el.select === "function") el.select();
              else getSelection().selectAllChildren(el);
            } catch {
              // A field that keeps no selection (a number) is set below.
            }
            document.execCommand(value === "" ? "delete" : "insertText", false, value);
            if ("value" in el && el.value !== value) {
              Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, value);
              el.dispatchEvent(new Event("input", { bubbles: true }));
            }
          },
          text,
          `${JSON.stringify(steps)} to fill`,
        );
      },
      // A box ticked as a click on it does (a hidden box too, as playwright's `force` allows).
      check: () => run((el) => { if (!el.checked) el.click(); }, null, `${JSON.stringify(steps)} to check`),
      uncheck: () => run((el) => { if (el.checked) el.click(); }, null, `${JSON.stringify(steps)} to uncheck`),
      focus: async () => session.execute("arguments[0].focus()", [await one(`${JSON.stringify(steps)} to focus`, false)]),
      evaluate: (fn, arg) => run(fn, arg, `${JSON.stringify(steps)} to evaluate`),
      evaluateAll: (fn, arg) => inPage(steps, `return (${fn.toString()})(found, ...arg);`, arg === undefined ? [] : [arg]),
      innerText: () => run((el) => el.innerText, null, JSON.stringify(steps)),
      textContent: () => run((el) => el.textContent, null, JSON.stringify(steps)),
      innerHTML: () => run((el) => el.innerHTML, null, JSON.stringify(steps)),
      boundingBox: () =>
        run((el) => {
          const r = el.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height };
        }, null, JSON.stringify(steps)),
      // The option whose value or text is `value` chosen, as a user's pick announces it.
      selectOption: (value) =>
        run(
          (el, wantedValue) => {
            const option = [...el.options].find((o) => o.value === wantedValue || o.textContent.trim() === wantedValue);
            if (!option) throw new Error(`no option ${wantedValue}`);
            Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(el, option.value);
            el.dispatchEvent(new Event("input", { bubbles: true }));
            el.dispatchEvent(new Event("change", { bubbles: true }));
            return [option.value];
          },
          value,
          `${JSON.stringify(steps)} to select ${value}`,
        ),
      // Typed key by key into the element, focused first.
      pressSequentially: async (text) => session.type(await one(`${JSON.stringify(steps)} to type into`), text),
      inputValue: () => run((el) => el.value, null, JSON.stringify(steps)),
      getAttribute: (name) => run((el, n) => el.getAttribute(n), name, JSON.stringify(steps)),
      allTextContents: () => inPage(steps, "return found.map((el) => el.textContent);"),
      isVisible: () => inPage(steps, "return found.length > 0 && found[0].getClientRects().length > 0;"),
      isEnabled: () => run((el) => !el.disabled, null, JSON.stringify(steps)),
    };
  };

  const root = locator([]);
  const page = {
    ...root,
    locator: (css) => locator([{ css }]),
    evaluate: (fn, arg) => session.execute(call(fn), withArg(null, arg)),
    async waitForFunction(fn, arg) {
      await eventually(async () => Boolean(await page.evaluate(fn, arg)), `the page function ${fn.toString().slice(0, 80)}`);
    },
    waitForSelector: (css, options) => locator([{ css }]).waitFor(options),
    waitForTimeout: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    goto: (url) => navigate(url),
    goBack: () => session.back(),
    keyboard: {
      async press(chord) {
        const values = chord.split("+").map((part) => (part === "" ? "+" : part)).map(keyValue);
        await keys(...values.map((value) => ({ type: "keyDown", value })), ...[...values].reverse().map((value) => ({ type: "keyUp", value })));
      },
      down: (name) => keys({ type: "keyDown", value: keyValue(name) }),
      up: (name) => keys({ type: "keyUp", value: keyValue(name) }),
      type: (text) => keys(...[...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }])),
    },
    mouse: {
      move: (x, y) => pointer(at(x, y)),
      // As playwright's: `button` "left" (the default), "middle" or "right" (which opens a context menu).
      click: (x, y, { button = "left" } = {}) => {
        const code = { left: 0, middle: 1, right: 2 }[button];
        return pointer(at(x, y), { type: "pointerDown", button: code }, { type: "pointerUp", button: code });
      },
    },
    async setViewportSize({ width, height }) {
      // Without a window manager the window has no frame: its size is the page's.
      await session.setWindowRect({ width, height });
      await eventually(async () => {
        const inner = await session.execute("return [innerWidth, innerHeight]");
        if (inner[0] !== width || inner[1] !== height) throw new Error(`the page is ${inner.join("x")}, not ${width}x${height}`);
      }, `the window at ${width}x${height}`);
    },
    async screenshot({ path } = {}) {
      const png = Buffer.from(await session.screenshot(), "base64");
      if (path) await writeFile(path, png);
      return png;
    },
  };
  return page;
}
