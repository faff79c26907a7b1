import { beforeEach, describe, expect, it } from "vitest";
import {
  COLLAPSED_KEY,
  COLLAPSED_SECTIONS_KEY,
  WIDTH_KEY,
  dragTo,
  readCollapsed,
  readCollapsedSections,
  readWidth,
  renderedWidth,
  startDrag,
  toggleSection,
} from "@/shell/sidebar/layout";
import {
  KEYBOARD_MARK_WINDOW_MS,
  TERMINAL_FOCUS_WINDOW_MS,
  markKeyboardNavigation,
  requestTerminalFocus,
  takeKeyboardNavigationMark,
  takeTerminalFocusRequest,
} from "@/state/focusMarks";
import { centredScrollTop, focusableEntries, navKeyTarget, scrollTarget, sidebarStepTarget } from "@/shell/sidebar/navigation";

beforeEach(() => localStorage.clear());

describe("persisted layout", () => {
  it.each([
    ["100", 176],
    ["500", 500],
    ["300", 300],
    ['"wide"', 256],
    ["{bad", 256],
    [null, 256],
  ])("width %s reads as %i", (text, width) => {
    if (text !== null) localStorage.setItem(WIDTH_KEY, text);
    expect(readWidth()).toBe(width);
  });

  it.each([
    ["true", true],
    ["false", false],
    ['"true"', false],
    ["{bad", false],
  ])("collapsed %s reads as %s", (text, collapsed) => {
    localStorage.setItem(COLLAPSED_KEY, text);
    expect(readCollapsed()).toBe(collapsed);
  });

  it("reads collapsed sections as a list of strings, dropping anything else", () => {
    localStorage.setItem(COLLAPSED_SECTIONS_KEY, '["Utilities", 3, null, "Skills"]');
    expect(readCollapsedSections()).toEqual(["Utilities", "Skills"]);
    localStorage.setItem(COLLAPSED_SECTIONS_KEY, '{"Utilities":true}');
    expect(readCollapsedSections()).toEqual([]);
    expect(toggleSection(["Utilities", "Skills"], "Utilities")).toEqual(["Skills"]);
    expect(toggleSection(["Skills"], "Utilities")).toEqual(["Skills", "Utilities"]);
  });
});

describe("dragging the edge", () => {
  it("narrows to the minimum, collapses below 128 keeping the last expanded width, and clamps at 420", () => {
    let state = startDrag({ collapsed: false, width: 300 });
    expect(state.dragWidth).toBe(300);
    state = dragTo(state, 150);
    expect(state).toEqual({ dragWidth: 150, collapsed: false, width: 176 });
    state = dragTo(state, 100);
    expect(state).toEqual({ dragWidth: 100, collapsed: true, width: 176 });
    expect(renderedWidth(state, null)).toBe(80);
    state = dragTo(state, 40);
    expect(state.dragWidth).toBe(80);
    state = dragTo(state, 900);
    expect(state).toEqual({ dragWidth: 420, collapsed: false, width: 420 });
  });

  it("starts a collapsed drag at 80 and expands once past 128 with at least the minimum width", () => {
    let state = startDrag({ collapsed: true, width: 256 });
    expect(state.dragWidth).toBe(80);
    state = dragTo(state, 127);
    expect(state.collapsed).toBe(true);
    state = dragTo(state, 130);
    expect(state).toEqual({ dragWidth: 130, collapsed: false, width: 176 });
  });

  it("renders the drag width while dragging, else 80 collapsed, else the width", () => {
    expect(renderedWidth({ collapsed: true, width: 300 }, 200)).toBe(200);
    expect(renderedWidth({ collapsed: true, width: 300 }, null)).toBe(80);
    expect(renderedWidth({ collapsed: false, width: 300 }, null)).toBe(300);
  });
});

describe("one-slot requests", () => {
  it("answers a terminal focus request once, and only while it is fresh", () => {
    requestTerminalFocus("p1", 1000);
    expect(takeTerminalFocusRequest("p2", 1000)).toBe(false);
    expect(takeTerminalFocusRequest("p1", 1000 + TERMINAL_FOCUS_WINDOW_MS)).toBe(true);
    expect(takeTerminalFocusRequest("p1", 1000)).toBe(false);
    requestTerminalFocus("p1", 0);
    expect(takeTerminalFocusRequest("p1", TERMINAL_FOCUS_WINDOW_MS + 1)).toBe(false);
  });

  it("consumes the keyboard mark and ignores a stale one", () => {
    expect(takeKeyboardNavigationMark(0)).toBe(false);
    markKeyboardNavigation(500);
    expect(takeKeyboardNavigationMark(500 + KEYBOARD_MARK_WINDOW_MS)).toBe(true);
    expect(takeKeyboardNavigationMark(500)).toBe(false);
    markKeyboardNavigation(0);
    expect(takeKeyboardNavigationMark(KEYBOARD_MARK_WINDOW_MS + 1)).toBe(false);
  });
});

// The markup of an expanded sidebar: Home, a "Projects" section holding an expanded project
// with one process, and a collapsed "Utilities" section.
function panel(): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = `
    <a href="/" data-nav-item id="home">Home</a>
    <div data-nav-group id="projects-group">
      <button data-nav-item data-nav-head data-nav-toggle aria-expanded="true" id="projects">Projects</button>
      <div>
        <div data-nav-group id="project-group">
          <a href="/projects/p" data-nav-item data-nav-head id="project">Project</a>
          <button data-nav-toggle aria-expanded="true" id="project-toggle">toggle</button>
          <a href="/projects/p/command/c" data-nav-item id="process" aria-current="page">Process</a>
          <button data-nav-item disabled id="disabled">Disabled</button>
        </div>
      </div>
    </div>
    <div data-nav-group>
      <button data-nav-item data-nav-head data-nav-toggle aria-expanded="false" id="utilities">Utilities</button>
      <div inert><a href="/notepad" data-nav-item id="notepad" aria-current="page">Notepad</a></div>
    </div>
    <a href="/settings" data-nav-item id="settings">Settings</a>`;
  document.body.replaceChildren(root);
  return root;
}

const byId = (id: string) => document.getElementById(id)!;

describe("keyboard navigation", () => {
  it("lists entries in order, skipping inert and disabled ones", () => {
    expect(focusableEntries(panel()).map((element) => element.id)).toEqual(["home", "projects", "project", "process", "utilities", "settings"]);
  });

  it.each([
    ["Home", "process", "focus", "home"],
    ["End", "home", "focus", "settings"],
    ["ArrowDown", "home", "focus", "projects"],
    ["ArrowUp", "projects", "focus", "home"],
    ["ArrowUp", "home", null, null],
    ["ArrowDown", "settings", null, null],
    ["ArrowDown", "notepad", "focus", "home"],
    ["ArrowRight", "utilities", "click", "utilities"],
    ["ArrowRight", "projects", "focus", "project"],
    ["ArrowRight", "process", null, null],
    ["ArrowLeft", "project", "click", "project-toggle"],
    ["ArrowLeft", "process", "focus", "project"],
    ["ArrowLeft", "projects", "click", "projects"],
    ["ArrowLeft", "utilities", null, null],
    ["ArrowLeft", "home", null, null],
  ])("%s on %s: %s %s", (key, target, kind, element) => {
    const action = navKeyTarget(panel(), byId(target), key);
    if (kind === null) expect(action).toBeNull();
    else expect(action).toEqual({ kind, element: byId(element!) });
  });

  it("jumps from a collapsed project row to the section header", () => {
    const root = panel();
    byId("project-toggle").setAttribute("aria-expanded", "false");
    expect(navKeyTarget(root, byId("project"), "ArrowLeft")).toEqual({ kind: "focus", element: byId("projects") });
  });

  it("steps from the focused entry, else the current page, else an end", () => {
    const root = panel();
    expect(sidebarStepTarget(root, 1, byId("home"))?.id).toBe("projects");
    expect(sidebarStepTarget(root, -1, byId("home"))?.id).toBe("home");
    expect(sidebarStepTarget(root, 1, document.body)?.id).toBe("utilities");
    byId("process").removeAttribute("aria-current");
    expect(sidebarStepTarget(root, -1, document.body)?.id).toBe("settings");
    expect(sidebarStepTarget(root, 1, document.body)?.id).toBe("home");
    expect(sidebarStepTarget(document.createElement("div"), 1)).toBeNull();
  });
});

describe("scrolling the active entry into view", () => {
  it("prefers the visible exact match, and falls back to the header of a collapsed section", () => {
    const root = panel();
    expect(scrollTarget(root, "/projects/p/command/c")?.id).toBe("process");
    byId("process").removeAttribute("aria-current");
    expect(scrollTarget(root, "/notepad")?.id).toBe("utilities");
  });

  it.each([
    ["centres a target below the fold", { scrollTop: 0, top: 0, height: 100, scrollHeight: 1000 }, { top: 300, height: 20 }, 260],
    ["clamps at the top", { scrollTop: 0, top: 0, height: 100, scrollHeight: 1000 }, { top: 10, height: 20 }, 0],
    ["clamps at the bottom", { scrollTop: 850, top: 0, height: 100, scrollHeight: 1000 }, { top: 120, height: 20 }, 900],
  ])("%s", (_name, area, target, expected) => {
    expect(centredScrollTop(area, target)).toBe(expected);
  });
});
