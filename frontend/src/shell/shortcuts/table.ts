// The shortcuts as people read them: the help overlay, the settings page and the sidebar's
// collapse button list these. The listeners recognise the same keys through mapShortcut; the
// two must agree.
import { isMacPlatform } from "@/shell/platformInfo";

export type ShortcutGroup = "General" | "Navigation" | "Sidebar" | "Projects";

export interface ShortcutDef {
  id: string;
  group: ShortcutGroup;
  description: string;
  mac: string[];
  other: string[];
  note?: string;
}

export const shortcutGroupOrder: readonly ShortcutGroup[] = ["General", "Navigation", "Sidebar", "Projects"];

const BACKQUOTE = "`";

export const shortcutTable: readonly ShortcutDef[] = [
  { id: "palette", group: "General", description: "Command palette", mac: ["⌘", "K"], other: ["Ctrl", "K"] },
  { id: "shortcuts", group: "General", description: "Show keyboard shortcuts", mac: ["⌘", "/"], other: ["Ctrl", "/"] },
  { id: "settings", group: "General", description: "Open settings", mac: ["⌘", ","], other: ["Ctrl", ","] },
  { id: "find", group: "General", description: "Find in page", mac: ["⌘", "F"], other: ["Ctrl", "F"] },
  { id: "font-up", group: "General", description: "Increase font size", mac: ["⌘", "="], other: ["Ctrl", "="] },
  { id: "font-down", group: "General", description: "Decrease font size", mac: ["⌘", "-"], other: ["Ctrl", "-"] },
  { id: "font-reset", group: "General", description: "Reset font size", mac: ["⌘", "0"], other: ["Ctrl", "0"] },
  {
    id: "recent",
    group: "Navigation",
    description: "Switch between recent pages",
    mac: ["⌃", "Tab"],
    other: ["Ctrl", "Tab"],
    note: "Tap to jump back; hold Ctrl to pick from the list. Add Shift to go the other way.",
  },
  { id: "back", group: "Navigation", description: "Go back", mac: ["⌘", "["], other: ["Alt", "←"] },
  { id: "forward", group: "Navigation", description: "Go forward", mac: ["⌘", "]"], other: ["Alt", "→"] },
  { id: "attention", group: "Navigation", description: "Next agent waiting for you", mac: ["⌃", BACKQUOTE], other: ["Ctrl", BACKQUOTE] },
  { id: "toggle-sidebar", group: "Sidebar", description: "Collapse / expand sidebar", mac: ["⌘", "B"], other: ["Ctrl", "B"] },
  { id: "sidebar-prev", group: "Sidebar", description: "Focus sidebar, previous item", mac: ["⌘", "⇧", "↑"], other: ["Ctrl", "Shift", "↑"] },
  { id: "sidebar-next", group: "Sidebar", description: "Focus sidebar, next item", mac: ["⌘", "⇧", "↓"], other: ["Ctrl", "Shift", "↓"] },
  { id: "sidebar-move", group: "Sidebar", description: "Move between items", mac: ["↑", "↓"], other: ["↑", "↓"], note: "While the sidebar has focus." },
  {
    id: "sidebar-expand",
    group: "Sidebar",
    description: "Expand / collapse section or project",
    mac: ["→", "←"],
    other: ["→", "←"],
    note: "← on an item inside a section jumps to its header.",
  },
  { id: "sidebar-ends", group: "Sidebar", description: "First / last item", mac: ["Home", "End"], other: ["Home", "End"] },
  { id: "sidebar-open", group: "Sidebar", description: "Open item", mac: ["↩"], other: ["Enter"] },
  { id: "sidebar-leave", group: "Sidebar", description: "Back to the page", mac: ["Esc"], other: ["Esc"] },
  { id: "project-n", group: "Projects", description: "Jump to project 1–9", mac: ["⌥", "1–9"], other: ["Alt", "1–9"], note: "In sidebar order." },
  {
    id: "process-n",
    group: "Projects",
    description: "Jump to process 1–9 in the current project",
    mac: ["⌘", "1–9"],
    other: ["Ctrl", "1–9"],
    note: "Agents, terminals, then commands — the sidebar order.",
  },
  { id: "new-terminal", group: "Projects", description: "New terminal in the current project", mac: ["⌘", "T"], other: ["Ctrl", "Shift", "T"] },
];

function platformText(): { platform: string; agent: string } {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const agent = (nav?.userAgent ?? "").toLowerCase();
  return { platform: (nav?.platform || agent).toLowerCase(), agent };
}

export function isLinuxPlatform(): boolean {
  const { platform, agent } = platformText();
  return platform.includes("linux") && !agent.includes("android");
}

export function fileManagerName(mac = isMacPlatform(), linux = isLinuxPlatform()): string {
  if (mac) return "Finder";
  return linux ? "File Manager" : "File Explorer";
}

export function saveShortcutLabel(mac = isMacPlatform()): string {
  return mac ? "⌘S" : "Ctrl+S";
}

export function findShortcut(id: string): ShortcutDef | undefined {
  return shortcutTable.find((def) => def.id === id);
}

export function shortcutKeys(def: ShortcutDef, mac: boolean): string[] {
  return mac ? def.mac : def.other;
}

export function shortcutLabel(id: string, mac = isMacPlatform()): string {
  const def = findShortcut(id);
  if (!def) return "";
  return shortcutKeys(def, mac).join(mac ? "" : "+");
}

export function shortcutGroups(): { group: ShortcutGroup; shortcuts: ShortcutDef[] }[] {
  return shortcutGroupOrder.map((group) => ({ group, shortcuts: shortcutTable.filter((def) => def.group === group) }));
}
