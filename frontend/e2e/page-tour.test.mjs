// engines: chromium webkitgtk
// Every page of the application whole at the window's smallest size (800×600) and at 1280×800, in
// both engines (see driver.mjs): no shown control (button, field, select, link, tab, …) ends outside
// the window or is cut by a box that cannot scroll to it, and neither a page nor any box on it
// scrolls sideways. The pages come from the application itself: every tool on the home page, every
// settings page in the settings navigation, the skills list's own links and, for the locations
// written out in AppRoutes.tsx, one page each on a small fixture. The window is resized once per size
// and the pages are opened in the running page, as the sidebar opens them.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startDriver } from "./driver.mjs";
import { repoRoot } from "./harness.mjs";

const SIZES = [
  { width: 800, height: 600 },
  { width: 1280, height: 800 },
];

let app;
let folder;
let pages;
const visited = new Set();
before(async () => {
  app = await startDriver({
    async prepareHome(home) {
      const skill = join(home, ".claude", "skills", "release-notes");
      await mkdir(skill, { recursive: true });
      await writeFile(join(skill, "SKILL.md"), "---\nname: release-notes\ndescription: Writes the release notes of a version\n---\nBody.\n");
    },
  });
  folder = await mkdtemp(join(tmpdir(), "corvexa-tour-project-"));
  // A saved website, kept in the page's storage: the page reads it when it loads.
  await app.evaluate(() =>
    localStorage.setItem(
      "corvexa-external-pages",
      JSON.stringify([{ id: "tour-site", title: "A saved site", url: "http://127.0.0.1:9/", favicon: "", addedAt: "2026-01-02T03:04:05.000Z" }]),
    ),
  );
  await app.open("/", "home-page");
  pages = await listPages();
});
after(async () => {
  await app?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// The page shown in the content area: the first element under the page scroller's own box.
const PAGE_NODE = "[data-testid=page-scroller] > div > *";

// Opens `path` in the running page, as a link of the sidebar does, remembering the page shown
// before so that the next page is known by being another element.
function navigate(path) {
  return app.evaluate(
    ({ path, pageNode }) => {
      const seen = (window.__tourSeen ??= new WeakSet());
      const shown = document.querySelector(pageNode);
      if (location.pathname === path) return;
      if (shown) seen.add(shown);
      history.pushState({}, "", path + location.search);
      dispatchEvent(new PopStateEvent("popstate"));
    },
    { path, pageNode: PAGE_NODE },
  );
}

// "ready" once the page at `path` is shown and at rest: a new page element with its own mark,
// nothing in the content area still loading and nothing moving; otherwise what it waits for. The
// page is looked at every frame for a few seconds per call (a look from outside costs a round trip).
function readiness(path) {
  return app.evaluate(
    ({ path, pageNode }) => {
      const look = () => {
        if (location.pathname !== path) return `the location is ${location.pathname}`;
        const node = document.querySelector(pageNode);
        if (!node || window.__tourSeen?.has(node)) return "the page before is still shown";
        // A page's own mark: its heading, or the test id on its outermost box (a page without a title).
        const heading = "h1, h2, h3, [role=heading]";
        if (!node.hasAttribute("data-testid") && !node.matches(heading) && !node.querySelector(heading))
          return `the page has no heading yet (${node.outerHTML.slice(0, 300)})`;
        const main = document.getElementById("main-content");
        const loading = [...main.querySelectorAll("*")].find(
          (el) => el.matches(".animate-pulse, [aria-busy=true]") || (el.children.length === 0 && /^Loading(…|\.\.\.)/.test(el.textContent.trim())),
        );
        if (loading) return `still loading (${loading.outerHTML.slice(0, 120)})`;
        // Boxes are read where they come to rest: no transition or finite animation still running.
        const moving = document.getAnimations().find((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
        return moving ? `still moving (${moving.effect?.target?.outerHTML.slice(0, 120)})` : "ready";
      };
      const until = Date.now() + 3000;
      return new Promise((resolve) => {
        const again = () => {
          const seen = look();
          if (seen === "ready" || Date.now() > until) resolve(seen);
          else requestAnimationFrame(again);
        };
        again();
      });
    },
    { path, pageNode: PAGE_NODE },
  );
}

async function open(path) {
  await navigate(path);
  await eventually(async () => assert.equal(await readiness(path), "ready"), `the page ${path}`);
}

// The workspace's lists are read again when the window gets the focus back, as after a change made
// outside the application.
const windowRefocused = () => app.evaluate(() => dispatchEvent(new Event("focus")));

// The pages of the tour that need no project, each { name, path }. The projects page shows itself
// only while there is no project (it opens the first one otherwise), so it comes last.
async function listPages() {
  const home = { name: "Home", path: "/" };
  const tools = await app.page.getByTestId("tool-card").evaluateAll((cards) =>
    cards.map((card) => ({ name: card.querySelector(".heading-type")?.textContent ?? card.textContent, path: new URL(card.href).pathname })),
  );
  const metaFiles = (await readdir(join(repoRoot, "frontend", "src", "pages", "tools"))).filter((f) => f.endsWith(".meta.ts"));
  assert.equal(tools.length, metaFiles.length, "the home page lists every tool of the tools folder");
  await open("/settings/general");
  const settings = await app.page.getByRole("navigation", { name: "Settings pages" }).locator("a[href]").evaluateAll((links) =>
    links.map((link) => ({ name: `Settings → ${link.textContent.trim()}`, path: new URL(link.href).pathname })),
  );
  assert.ok(settings.length > 1, "the settings pages are listed");
  // The skills list only once the skills are read: the settings' folder table is filled by then.
  await open("/skills");
  const skillCard = app.page.getByTestId("skill-card").first();
  await skillCard.waitFor();
  const skillPath = await skillCard.locator("a[href]").first().evaluate((link) => new URL(link.href).pathname);
  const workspace = [
    { name: "Skills", path: "/skills" },
    { name: "Skill", path: skillPath },
    { name: "Saved website", path: "/external/tour-site" },
    { name: "Projects", path: "/projects" },
  ];
  return [home, ...tools, ...settings, ...workspace];
}

// A project with a command and a terminal session, and the pages it brings; `remove` takes it away.
async function addProject() {
  const project = (await app.invoke("project_add", { path: folder })).ok;
  assert.ok(project, "the project added");
  const added = await app.invoke("command_add", {
    projectId: project.id,
    def: { id: "", source: "local", name: "dev", command: "npm run dev", cwd: null, env: {}, restartWhenChanged: [], autoStart: false, autoRestart: false },
  });
  assert.ok(added.ok, JSON.stringify(added));
  const command = (await app.invoke("project_list")).ok.find((p) => p.id === project.id).commands[0];
  const session = (await app.invoke("session_create", { projectId: project.id, kind: "terminal", agentToolId: null })).ok;
  assert.ok(session, "the session created");
  await windowRefocused();
  return {
    pages: [
      { name: "Project", path: `/projects/${project.id}` },
      { name: "Command", path: `/projects/${project.id}/command/${command.id}` },
      { name: "Terminal session", path: `/projects/${project.id}/session/${session.id}` },
    ],
    async remove() {
      const removed = await app.invoke("project_remove", { projectId: project.id });
      assert.ok(!("err" in removed), JSON.stringify(removed));
      await windowRefocused();
    },
  };
}

// Runs in the page: what is not whole on the page shown. Each control that is drawn (not hidden,
// transparent, collapsed away or visually hidden for screen readers) must lie inside every box that
// clips it, except along an axis that box scrolls, and inside the window; the document and the page
// scroller must not scroll sideways.
function readFaults() {
  const CONTROLS = [
    "button",
    "input:not([type=hidden])",
    "select",
    "textarea",
    "a[href]",
    "summary",
    "[contenteditable=true]",
    "[tabindex]:not([tabindex='-1'])",
    ...["button", "link", "tab", "checkbox", "switch", "radio", "menuitem", "option", "combobox", "slider", "textbox", "spinbutton"].map((r) => `[role=${r}]`),
  ].join(", ");
  const styles = new Map();
  const style = (el) => {
    if (!styles.has(el)) styles.set(el, getComputedStyle(el));
    return styles.get(el);
  };
  const norm = (text) => (text ?? "").replace(/\s+/g, " ").trim();
  const nameOf = (el) =>
    norm(el.getAttribute("aria-label")) ||
    (el.labels?.length ? norm([...el.labels].map((l) => l.textContent).join(" ")) : "") ||
    (el.matches("input, textarea, select") ? "" : norm(el.textContent)) ||
    norm(el.getAttribute("title")) ||
    norm(el.getAttribute("placeholder")) ||
    (el.matches("select") ? norm(el.selectedOptions?.[0]?.textContent) : "") ||
    norm(el.value);
  const describe = (el) => {
    const role = el.getAttribute("role") ?? (el.matches("input") ? `input[${el.type}]` : el.localName);
    const name = nameOf(el);
    return `${role} "${name.length > 50 ? name.slice(0, 49) + "…" : name}"`;
  };
  const boxName = (el) => {
    const id = el.getAttribute("data-testid") ?? el.id;
    return id ? `${el.localName}[${id}]` : `${el.localName}.${[...el.classList].slice(0, 4).join(".")}`;
  };
  const px = (n) => Math.round(n);
  const scrolls = (value) => value === "auto" || value === "scroll";
  // Whether `box` (what must be seen) is cut along one axis by `clip`, and what is left to be seen.
  const along = (box, clip, lo, hi, overflow) => {
    const scrollable = scrolls(overflow);
    if (overflow === "visible" || (box[lo] >= clip[lo] - 1 && box[hi] <= clip[hi] + 1)) return { cut: false, box };
    // A scroller brings its content into view, unless the control starts before its scroll origin.
    if (scrollable && box[lo] >= clip[lo] - clip.scrolled - 1) return { cut: false, box: { ...box, [lo]: Math.max(box[lo], clip[lo]), [hi]: Math.min(box[hi], clip[hi]) } };
    return { cut: true, box };
  };
  const faults = [];
  let read = 0;
  for (const el of document.querySelectorAll(CONTROLS)) {
    let box = el.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1 || style(el).visibility !== "visible") continue;
    box = { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
    const own = style(el);
    // A box clips a descendant whose containing block lies inside it: one placed absolutely skips
    // the boxes up to its nearest positioned ancestor, one placed fixed every box up to one that
    // holds fixed boxes (a transform, a filter) or the window.
    let escape = own.position === "absolute" ? "absolute" : own.position === "fixed" ? "fixed" : null;
    let hidden = false;
    let fault = null;
    for (let node = el; node && node !== document.documentElement; node = node.parentElement) {
      const s = style(node);
      if (s.opacity === "0" || node.getAttribute("aria-hidden") === "true" || node.inert) {
        hidden = true;
        break;
      }
      if (node === el) continue;
      const holdsFixed = s.transform !== "none" || s.filter !== "none" || s.perspective !== "none" || /paint|layout|strict|content/.test(s.contain);
      const positioned = s.position !== "static" || holdsFixed;
      const clips = s.overflowX !== "visible" || s.overflowY !== "visible";
      // The containing block itself clips what it contains.
      if ((escape === "absolute" && positioned) || (escape === "fixed" && holdsFixed)) escape = null;
      if (clips && !escape) {
        const r = node.getBoundingClientRect();
        const inner = {
          left: r.left + node.clientLeft,
          top: r.top + node.clientTop,
          right: r.left + node.clientLeft + node.clientWidth,
          bottom: r.top + node.clientTop + node.clientHeight,
        };
        if ((s.overflowX !== "visible" && node.clientWidth === 0) || (s.overflowY !== "visible" && node.clientHeight === 0)) {
          // A section folded to nothing hides what it holds.
          hidden = true;
          break;
        }
        // The page itself must never scroll sideways: what lies past its side is out of view.
        const page = node.matches("[data-testid=page-scroller]");
        const x = along(box, { ...inner, scrolled: node.scrollLeft }, "left", "right", page ? "hidden" : s.overflowX);
        const y = along(x.box, { ...inner, scrolled: node.scrollTop }, "top", "bottom", s.overflowY);
        if (page && x.cut && (box.right > innerWidth + 1 || box.left < -1)) {
          fault = `ends outside the window (${px(box.left)}–${px(box.right)} of ${innerWidth})`;
          break;
        }
        if (x.cut || y.cut) {
          fault = `cut by ${boxName(node)} (${px(box.left)}–${px(box.right)} × ${px(box.top)}–${px(box.bottom)} in ${px(inner.left)}–${px(inner.right)} × ${px(inner.top)}–${px(inner.bottom)})`;
          break;
        }
        box = y.box;
      }
      if (escape === null && s.position === "absolute") escape = "absolute";
      else if (escape === null && s.position === "fixed") escape = "fixed";
    }
    if (hidden) continue;
    read++;
    if (!fault && (box.left < -1 || box.right > innerWidth + 1)) fault = `ends outside the window (${px(box.left)}–${px(box.right)} of ${innerWidth})`;
    if (!fault && box.bottom > innerHeight + 1) {
      // Below the window is out of reach unless the document itself scrolls down to it.
      const root = style(document.documentElement).overflowY;
      const viewport = root === "visible" ? style(document.body).overflowY : root;
      const reachable = viewport !== "hidden" && viewport !== "clip" && document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight;
      if (!reachable) fault = `ends below the window (${px(box.top)}–${px(box.bottom)} of ${innerHeight})`;
    }
    if (fault) faults.push(`${describe(el)} ${fault}`);
  }
  for (const [what, el] of [
    ["the document", document.scrollingElement],
    ["the page", document.querySelector("[data-testid=page-scroller]")],
  ]) {
    if (el && el.scrollWidth > el.clientWidth + 1) faults.push(`${what} scrolls sideways (${el.scrollWidth} px of content in ${el.clientWidth})`);
  }
  // Nor does any box of the page as it first shows: a box may scroll sideways for what a user puts
  // in it, not for what the page itself shows. (A text field's own scrolling is its text's.)
  for (const el of document.querySelectorAll("#main-content *")) {
    if (el.matches("input, textarea, select") || !scrolls(style(el).overflowX) || el.clientWidth === 0) continue;
    if (el.scrollWidth > el.clientWidth + 1) faults.push(`${boxName(el)} scrolls sideways (${el.scrollWidth} px of content in ${el.clientWidth})`);
  }
  return { faults, read };
}

for (const size of SIZES) {
  test(`every page is whole at ${size.width}×${size.height}`, async () => {
    await app.setViewportSize(size);
    const faults = [];
    const visit = async ({ name, path }) => {
      await open(path);
      visited.add(path);
      const seen = await app.evaluate(readFaults);
      if (seen.read === 0) faults.push(`${name} (${path}): no control shown`);
      for (const fault of seen.faults) faults.push(`${name} (${path}): ${fault}`);
    };
    for (const page of pages) await visit(page);
    const project = await addProject();
    try {
      for (const page of project.pages) await visit(page);
    } finally {
      await open("/");
      await project.remove();
    }
    assert.deepEqual(faults, [], `${faults.length} fault(s) at ${size.width}×${size.height}:\n${faults.join("\n")}`);
  });
}

test("the tour opened every location the routes write out", async () => {
  const source = await readFile(join(repoRoot, "frontend", "src", "shell", "AppRoutes.tsx"), "utf8");
  const written = [...source.matchAll(/<Route\s+path="([^"]+)"/g)].map((m) => m[1]).filter((p) => p !== "*");
  assert.ok(written.length > 3, `routes read: ${written.join(", ")}`);
  for (const pattern of written) {
    const shape = new RegExp(`^${("/" + pattern).replace(/^\/\//, "/").replace(/:[A-Za-z]+/g, "[^/]+")}(/|$)`);
    assert.ok([...visited].some((path) => shape.test(path)), `no page of the tour opened ${pattern}`);
  }
});
