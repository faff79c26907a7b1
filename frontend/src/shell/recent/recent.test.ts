import { beforeEach, describe, expect, it } from "vitest";
import type { ProjectView, SessionView } from "@/providers/workspace";
import type { ToolEntry } from "@/pages/registry";
import {
  CLOSED,
  RECENT_PAGES_KEY,
  describeRecentEntry,
  loadRecentPages,
  pageKey,
  recentItems,
  recordVisit,
  saveRecentPages,
  switcherReducer,
  type RecentContext,
  type RecentEntry,
  type SwitcherAction,
  type SwitcherState,
} from "./recent";

const visit = (list: RecentEntry[], to: string) => {
  const [pathname, search = ""] = to.split("?");
  return recordVisit(list, { pathname, search: search ? "?" + search : "" });
};

describe("recent list", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["/", "/"],
    ["/json-formatter/", "/json-formatter"],
    ["/settings/general", "/settings"],
    ["/settings", "/settings"],
    ["/projects/p1/", "/projects/p1"],
  ])("pageKey(%s) is %s", (path, key) => expect(pageKey(path)).toBe(key));

  it("keeps the most recent first, one entry per page, settings pages sharing one", () => {
    let list: RecentEntry[] = [];
    for (const to of ["/a", "/b", "/c"]) list = visit(list, to);
    expect(list.map((e) => e.key)).toEqual(["/c", "/b", "/a"]);
    list = visit(list, "/a");
    expect(list.map((e) => e.key)).toEqual(["/a", "/c", "/b"]);
    list = visit(visit(list, "/settings/general"), "/settings/appearance");
    expect(list[0]).toEqual({ key: "/settings", to: "/settings/appearance" });
    expect(list.filter((e) => e.key === "/settings")).toHaveLength(1);
    expect(visit(list, "/skills?install=1")[0]).toEqual({ key: "/skills", to: "/skills?install=1" });
  });

  it("the 21st distinct page pushes out the oldest", () => {
    let list: RecentEntry[] = [];
    for (let i = 0; i < 21; i++) list = visit(list, `/t${i}`);
    expect(list).toHaveLength(20);
    expect(list.at(-1)!.key).toBe("/t1");
  });

  it.each([
    ["not json", "{", []],
    ["not an array", '{"a":1}', []],
    [
      "old bare texts, duplicates, junk",
      JSON.stringify(["/a/", { to: "/b?x=1" }, { to: "/a" }, 7, { to: 3 }, "relative", { key: "/c" }, "/settings/x", "/settings/y"]),
      [
        { key: "/a", to: "/a" },
        { key: "/b", to: "/b?x=1" },
        { key: "/settings", to: "/settings/x" },
      ],
    ],
  ])("loads %s defensively", (_, stored, expected) => {
    localStorage.setItem(RECENT_PAGES_KEY, stored);
    expect(loadRecentPages()).toEqual(expected);
  });

  it("saves exactly key and to", () => {
    saveRecentPages([{ key: "/a", to: "/a", extra: 1 } as RecentEntry]);
    expect(localStorage.getItem(RECENT_PAGES_KEY)).toBe('[{"key":"/a","to":"/a"}]');
  });
});

describe("describeRecentEntry", () => {
  const project: ProjectView = { id: "p", name: "Alpha", path: "/w/alpha", favorite: false, dirMissing: false, commands: [{ id: "c", name: "dev", command: "npm run dev", trusted: true, source: "local", processId: "c-proc" }] };
  const sessions: SessionView[] = [
    { id: "s", projectId: "p", kind: "agent", name: "helper", agentToolId: "claude", createdAt: "" },
    { id: "t", projectId: "p", kind: "terminal", name: "shell", createdAt: "" },
    { id: "o", projectId: "other", kind: "terminal", name: "elsewhere", createdAt: "" },
  ];
  const tool = { id: "json-formatter", name: "JSON Formatter", category: "Data Tools", path: "/json-formatter" } as ToolEntry;
  const context: RecentContext = {
    workspace: {
      projects: [project],
      sessions,
      processes: { s: { id: "s", projectId: "p", lifecycleState: "running" }, "c-proc": { id: "c-proc", projectId: "p", lifecycleState: "exited", exitCode: 2 } },
      activities: { s: { state: "waiting_for_input", title: " Fix the build ", detectedAt: "" } },
      unread: { "c-proc": true },
    },
    externalPages: [{ id: "e1", title: "Docs", url: "https://docs.example.com/x", favicon: "f.png", addedAt: "" }],
    skills: [{ key: "ns/my skill", name: "my-skill", displayName: "My Skill", agents: [] }],
    findTool: (path) => (path === tool.path ? tool : undefined),
  };
  const describe_ = (key: string) => describeRecentEntry({ key, to: key }, context);

  it.each([
    ["/", { kind: "home", title: "Home", subtitle: "Overview" }],
    ["/settings", { kind: "settings", title: "Settings", subtitle: "Preferences" }],
    ["/skills", { kind: "skills", title: "Skills", subtitle: "Manager" }],
    ["/skills/ns%2Fmy%20skill", { kind: "skill", title: "My Skill", subtitle: "Skill" }],
    ["/external/e1", { kind: "external", title: "Docs", subtitle: "docs.example.com", faviconUrl: "f.png" }],
    ["/projects", { kind: "projects", title: "Projects", subtitle: "Workspace" }],
    ["/projects/p", { kind: "project", title: "Alpha", subtitle: "Project" }],
    ["/projects/p/session/s", { kind: "agent", title: "Fix the build", subtitle: "Input required · Alpha", attention: true, dotState: "running", processId: "s" }],
    ["/projects/p/session/t", { kind: "terminal", title: "shell", subtitle: "Not started · Alpha", attention: false }],
    ["/projects/p/command/c", { kind: "command", title: "dev", subtitle: "Exited (code 2) · Alpha", unread: true, processId: "c-proc" }],
    ["/json-formatter", { kind: "tool", title: "JSON Formatter", subtitle: "Data Tools", toolId: "json-formatter" }],
  ])("%s is described", (key, expected) => {
    expect(describe_(key)).toMatchObject(expected);
  });

  it.each([["/skills/%E0%A4%A"], ["/external/gone"], ["/projects/gone"], ["/projects/p/session/o"], ["/projects/p/command/gone"], ["/no-tool"], ["/a/b"]])(
    "%s describes to nothing",
    (key) => expect(describe_(key)).toBeNull(),
  );

  it("recentItems skips the excluded key and the undescribable, and stops at the limit", () => {
    const list = ["/gone-tool", "/", "/settings", "/skills", "/projects"].map((key) => ({ key, to: key }));
    expect(recentItems(list, context, 2, "/").map((i) => i.key)).toEqual(["/settings", "/skills"]);
    expect(recentItems(list, context).map((i) => i.key)).toEqual(["/", "/settings", "/skills", "/projects"]);
  });
});

describe("switcherReducer", () => {
  const armed = (index: number, count = 5): SwitcherState => ({ phase: "armed", index, count });
  const open = (index: number, count = 5): SwitcherState => ({ phase: "open", index, count });
  it.each<[string, SwitcherState, SwitcherAction, SwitcherState, number | undefined]>([
    ["trigger with one item does nothing", CLOSED, { type: "trigger", direction: 1, count: 1 }, CLOSED, undefined],
    ["trigger arms on the second card", CLOSED, { type: "trigger", direction: 1, count: 5 }, armed(1), undefined],
    ["trigger arms on the first card when the current page is not first", CLOSED, { type: "trigger", direction: 1, count: 5, first: 0 }, armed(0), undefined],
    ["shift-trigger arms on the last card", CLOSED, { type: "trigger", direction: -1, count: 5 }, armed(4), undefined],
    ["trigger again moves and wraps", armed(4), { type: "trigger", direction: 1, count: 5 }, armed(0), undefined],
    ["shift-trigger wraps backwards", open(0), { type: "trigger", direction: -1, count: 5 }, open(4), undefined],
    ["reveal opens an armed switcher", armed(2), { type: "reveal" }, open(2), undefined],
    ["reveal leaves closed alone", CLOSED, { type: "reveal" }, CLOSED, undefined],
    ["move wraps", open(1), { type: "move", delta: -2 }, open(4), undefined],
    ["move does nothing when closed", CLOSED, { type: "move", delta: 1 }, CLOSED, undefined],
    ["select inside the range", open(1), { type: "select", index: 3 }, open(3), undefined],
    ["select outside the range", open(1), { type: "select", index: 6 }, open(1), undefined],
    ["commit chooses the index", armed(1), { type: "commit" }, CLOSED, 1],
    ["commit while closed chooses nothing", CLOSED, { type: "commit" }, CLOSED, undefined],
    ["cancel closes without a choice", open(3), { type: "cancel" }, CLOSED, undefined],
  ])("%s", (_, state, action, next, chosen) => {
    const result = switcherReducer(state, action);
    expect(result.state).toEqual(next);
    expect(result.chosen).toBe(chosen);
  });
});
