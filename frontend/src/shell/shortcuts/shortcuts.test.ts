// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Activity, ProcessInfo, SessionView } from "@/providers/workspace";
import { nextWaitingAgent } from "@/workspace/rules/attention";
import { mapShortcut, type KeyLike } from "./mapShortcut";
import { fileManagerName, saveShortcutLabel, shortcutGroups, shortcutLabel, shortcutTable } from "./table";

function key(spec: string): KeyLike {
  // "Ctrl+Shift+KeyT:T": modifiers, then the code, then the key text after ":".
  const mods = new Set<string>();
  let rest = spec;
  for (let m = /^(Ctrl|Meta|Alt|Shift)\+/.exec(rest); m; m = /^(Ctrl|Meta|Alt|Shift)\+/.exec(rest)) {
    mods.add(m[1]);
    rest = rest.slice(m[0].length);
  }
  const at = rest.indexOf(":");
  return {
    key: rest.slice(at + 1),
    code: rest.slice(0, at),
    ctrlKey: mods.has("Ctrl"),
    metaKey: mods.has("Meta"),
    altKey: mods.has("Alt"),
    shiftKey: mods.has("Shift"),
  };
}

const plain = { inTerminal: false, editable: false };
const contexts = {
  plain,
  "in a terminal": { inTerminal: true, editable: false },
  "in a field": { inTerminal: false, editable: true },
};

describe("mapShortcut", () => {
  it.each([
    // [platform, key, context, expected]
    ["linux", "Ctrl+KeyK:k", "plain", null],
    ["linux", "Ctrl+Digit2:2", "plain", { type: "process-jump", index: 1 }],
    ["linux", "Ctrl+Digit5:5", "in a field", { type: "process-jump", index: 4 }],
    ["linux", "Alt+Digit1:1", "plain", { type: "project-jump", index: 0 }],
    ["linux", "Alt+Digit1:1", "in a terminal", { type: "project-jump", index: 0 }],
    ["mac", "Alt+Digit1:¡", "in a field", null],
    ["mac", "Alt+Digit1:¡", "plain", { type: "project-jump", index: 0 }],
    ["linux", "Alt+KeyX:x", "plain", null],
    ["linux", "Ctrl+Comma:,", "in a terminal", { type: "settings" }],
    ["linux", "Ctrl+Equal:=", "plain", { type: "font-up" }],
    ["linux", "Ctrl+Shift+Equal:+", "plain", { type: "font-up" }],
    ["linux", "Ctrl+Minus:-", "plain", { type: "font-down" }],
    ["linux", "Ctrl+Digit0:0", "plain", { type: "font-reset" }],
    ["linux", "Ctrl+Slash:/", "plain", { type: "help" }],
    ["linux", "Ctrl+Slash:/", "in a terminal", null],
    ["linux", "Ctrl+KeyB:b", "plain", { type: "toggle-sidebar" }],
    ["linux", "Ctrl+KeyB:b", "in a terminal", null],
    ["linux", "Ctrl+Shift+KeyT:T", "plain", { type: "new-terminal" }],
    ["linux", "Ctrl+KeyT:t", "plain", null],
    ["mac", "Meta+KeyT:t", "plain", { type: "new-terminal" }],
    ["mac", "Meta+Shift+KeyT:T", "plain", null],
    ["mac", "Ctrl+KeyB:b", "plain", null],
    ["mac", "Meta+KeyB:b", "in a terminal", { type: "toggle-sidebar" }],
    ["linux", "Meta+KeyB:b", "plain", null],
    ["linux", "Ctrl+Meta+KeyB:b", "plain", null],
    ["linux", "Ctrl+Alt+KeyB:b", "plain", null],
    ["linux", "Ctrl+Shift+ArrowUp:ArrowUp", "plain", { type: "sidebar-step", step: -1 }],
    ["linux", "Ctrl+Shift+ArrowDown:ArrowDown", "plain", { type: "sidebar-step", step: 1 }],
    ["linux", "Ctrl+Shift+ArrowUp:ArrowUp", "in a field", null],
    ["linux", "KeyB:b", "plain", null],
  ] as const)("%s %s (%s)", (platform, spec, context, expected) => {
    expect(mapShortcut(key(spec), { mac: platform === "mac", ...contexts[context] })).toEqual(expected);
  });

  it("finds the digit by its code first, so a layout that types another character still jumps", () => {
    expect(mapShortcut(key("Ctrl+Digit3:é"), { mac: false, ...plain })).toEqual({ type: "process-jump", index: 2 });
    expect(mapShortcut(key("Ctrl+:4"), { mac: false, ...plain })).toEqual({ type: "process-jump", index: 3 });
  });
});

describe("shortcut table and labels", () => {
  it("holds 22 rows in four groups in display order", () => {
    expect(shortcutTable).toHaveLength(22);
    expect(shortcutGroups().map((g) => [g.group, g.shortcuts.length])).toEqual([
      ["General", 7],
      ["Navigation", 4],
      ["Sidebar", 8],
      ["Projects", 3],
    ]);
  });

  it.each([
    ["toggle-sidebar", false, "Ctrl+B"],
    ["toggle-sidebar", true, "⌘B"],
    ["new-terminal", false, "Ctrl+Shift+T"],
    ["new-terminal", true, "⌘T"],
    ["back", false, "Alt+←"],
    ["recent", true, "⌃Tab"],
    ["nope", false, ""],
  ] as const)("shortcutLabel(%s, mac %s) is %j", (id, mac, label) => {
    expect(shortcutLabel(id, mac)).toBe(label);
  });

  it("names the file manager and the save chord per platform", () => {
    expect([fileManagerName(true, false), fileManagerName(false, true), fileManagerName(false, false)]).toEqual(["Finder", "File Manager", "File Explorer"]);
    expect([saveShortcutLabel(true), saveShortcutLabel(false)]).toEqual(["⌘S", "Ctrl+S"]);
  });
});

describe("nextWaitingAgent", () => {
  const session = (id: string, kind: SessionView["kind"] = "agent"): SessionView => ({ id, projectId: "p", kind, name: id, createdAt: "2026-01-01T00:00:00Z" });
  const running = (id: string): ProcessInfo => ({ id, projectId: "p", lifecycleState: "running" });
  const waiting = (at: string, state = "waiting_for_input"): Activity => ({ state, detectedAt: at });
  const sessions = [session("b"), session("a"), session("c"), session("t", "terminal"), session("x")];
  const processes = { a: running("a"), b: running("b"), c: running("c"), t: running("t"), x: { ...running("x"), lifecycleState: "exited" as const } };
  const activities = {
    a: waiting("2026-01-01T10:00:00Z"),
    b: waiting("2026-01-01T11:00:00Z", "completed"),
    c: waiting("2026-01-01T12:00:00Z", "working"),
    t: waiting("2026-01-01T09:00:00Z"),
    x: waiting("2026-01-01T08:00:00Z"),
  };

  it.each([
    ["/", "/projects/p/session/a"],
    ["/projects/p/session/a", "/projects/p/session/b"],
    ["/projects/p/session/b", "/projects/p/session/a"],
  ])("from %s goes to %s, oldest first and wrapping", (path, target) => {
    expect(nextWaitingAgent(sessions, processes, activities, path)).toBe(target);
  });

  it("keeps the session order for equal or unreadable times and answers none when nobody waits", () => {
    const same = { a: waiting("garbage"), b: waiting("garbage") };
    expect(nextWaitingAgent(sessions, processes, same, "/")).toBe("/projects/p/session/b");
    expect(nextWaitingAgent(sessions, processes, { c: activities.c }, "/")).toBeNull();
  });

  it("with one waiting agent whose page is open, answers that page", () => {
    expect(nextWaitingAgent(sessions, processes, { a: activities.a }, "/projects/p/session/a")).toBe("/projects/p/session/a");
  });
});
