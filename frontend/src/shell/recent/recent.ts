// The pages the user visited, most recent first, and how each is described in the switcher
// and the palette.
import type { ExternalPage } from "@/providers/externalPages";
import type { SkillSummary } from "@/providers/skills";
import type { WorkspaceValue } from "@/providers/workspace";
import type { ToolEntry } from "@/pages/registry";
import { needsAttention } from "@/workspace/rules/attention";
import { activityLabel, lifecycleLabel, sessionActivity, sessionDisplayTitle } from "@/workspace/tree/model";

export const RECENT_PAGES_KEY = "corvexa-recent-pages";
export const MAX_RECENT = 20;
export const SWITCHER_CARDS = 9;
export const PALETTE_RECENT = 5;
export const REVEAL_DELAY_MS = 150;

export interface RecentEntry {
  key: string;
  to: string;
}

export type RecentKind = "home" | "settings" | "skills" | "skill" | "external" | "projects" | "project" | "agent" | "terminal" | "command" | "tool";

export interface RecentItem extends RecentEntry {
  kind: RecentKind;
  title: string;
  subtitle: string;
  attention: boolean;
  dotState?: string;
  unread?: boolean;
  faviconUrl?: string;
  toolId?: string;
  agentToolId?: string | null;
  sessionId?: string;
  processId?: string;
}

export function normalizePath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

export function pageKey(path: string): string {
  return path.startsWith("/settings/") ? "/settings" : normalizePath(path);
}

export function loadRecentPages(storage: Storage = window.localStorage): RecentEntry[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(RECENT_PAGES_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const seen = new Set<string>();
  const list: RecentEntry[] = [];
  for (const element of parsed) {
    // Older versions stored bare paths.
    const text = typeof element === "string" ? element : typeof element === "object" && element !== null ? (element as { to?: unknown }).to : undefined;
    if (typeof text !== "string" || !text.startsWith("/")) continue;
    const at = text.indexOf("?");
    const path = at === -1 ? text : text.slice(0, at);
    const key = pageKey(path);
    if (seen.has(key)) continue;
    seen.add(key);
    list.push({ key, to: normalizePath(path) + (at === -1 ? "" : "?" + text.slice(at + 1)) });
    if (list.length === MAX_RECENT) break;
  }
  return list;
}

export function saveRecentPages(list: readonly RecentEntry[], storage: Storage = window.localStorage): void {
  try {
    storage.setItem(RECENT_PAGES_KEY, JSON.stringify(list.map(({ key, to }) => ({ key, to }))));
  } catch {
    // The in-memory list stays current.
  }
}

export function recordVisit(list: readonly RecentEntry[], location: { pathname: string; search: string }): RecentEntry[] {
  const key = pageKey(location.pathname);
  const first = { key, to: normalizePath(location.pathname) + (location.search ?? "") };
  return [first, ...list.filter((entry) => entry.key !== key)].slice(0, MAX_RECENT);
}

export interface RecentContext {
  workspace: Pick<WorkspaceValue, "projects" | "sessions" | "processes" | "activities" | "unread">;
  externalPages: readonly ExternalPage[];
  skills: readonly SkillSummary[];
  findTool: (path: string) => ToolEntry | undefined;
}

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function hostOrUrl(url: string): string {
  try {
    return new URL(url).hostname || url;
  } catch {
    return url;
  }
}

export function describeRecentEntry(entry: RecentEntry, context: RecentContext): RecentItem | null {
  const base = { key: entry.key, to: entry.to, attention: false };
  const fixed: Record<string, [RecentKind, string, string]> = {
    "/": ["home", "Home", "Overview"],
    "/settings": ["settings", "Settings", "Preferences"],
    "/skills": ["skills", "Skills", "Manager"],
    "/projects": ["projects", "Projects", "Workspace"],
  };
  if (fixed[entry.key]) {
    const [kind, title, subtitle] = fixed[entry.key];
    return { ...base, kind, title, subtitle };
  }
  const segments = entry.key.split("/").slice(1);
  const { workspace } = context;
  if (segments[0] === "skills" && segments.length === 2) {
    const skill = context.skills.find((s) => s.key === decode(segments[1]));
    return skill ? { ...base, kind: "skill", title: skill.displayName, subtitle: "Skill" } : null;
  }
  if (segments[0] === "external" && segments.length === 2) {
    const page = context.externalPages.find((p) => p.id === segments[1]);
    return page ? { ...base, kind: "external", title: page.title, subtitle: hostOrUrl(page.url), faviconUrl: page.favicon } : null;
  }
  if (segments[0] === "projects" && segments.length >= 2) {
    const project = workspace.projects.find((p) => p.id === segments[1]);
    if (!project) return null;
    if (segments.length === 2) return { ...base, kind: "project", title: project.name, subtitle: "Project" };
    if (segments.length !== 4) return null;
    if (segments[2] === "session") {
      const session = workspace.sessions.find((s) => s.id === segments[3]);
      if (!session || session.projectId !== project.id || (session.kind !== "agent" && session.kind !== "terminal")) return null;
      const process = workspace.processes[session.id];
      const activity = sessionActivity(session, workspace.processes, workspace.activities);
      const state = activity ? activityLabel(activity) : process ? lifecycleLabel(process) : "Not started";
      return {
        ...base,
        kind: session.kind,
        title: session.kind === "agent" ? sessionDisplayTitle(session, activity) : session.name,
        subtitle: `${state} · ${project.name}`,
        attention: needsAttention(activity),
        dotState: process?.lifecycleState,
        unread: !!workspace.unread[session.id],
        agentToolId: session.agentToolId,
        sessionId: session.id,
        processId: session.id,
      };
    }
    if (segments[2] === "command") {
      const command = project.commands.find((c) => c.id === segments[3]);
      if (!command) return null;
      const process = command.processId ? workspace.processes[command.processId] : undefined;
      return {
        ...base,
        kind: "command",
        title: command.name,
        subtitle: `${process ? lifecycleLabel(process) : "Not started"} · ${project.name}`,
        attention: false,
        dotState: process?.lifecycleState,
        unread: command.processId ? !!workspace.unread[command.processId] : false,
        processId: command.processId ?? undefined,
      };
    }
    return null;
  }
  if (segments.length === 1) {
    const tool = context.findTool(entry.key);
    return tool ? { ...base, kind: "tool", title: tool.name, subtitle: tool.category, toolId: tool.id } : null;
  }
  return null;
}

export function recentItems(list: readonly RecentEntry[], context: RecentContext, limit?: number, excludedKey?: string): RecentItem[] {
  const items: RecentItem[] = [];
  for (const entry of list) {
    if (limit !== undefined && items.length >= limit) break;
    if (entry.key === excludedKey) continue;
    const item = describeRecentEntry(entry, context);
    if (item) items.push(item);
  }
  return items;
}

// The Ctrl+Tab switcher: closed, armed (choosing, nothing shown yet) or open (cards shown).
export type SwitcherState = { phase: "closed" } | { phase: "armed" | "open"; index: number; count: number };

export type SwitcherAction =
  | { type: "trigger"; direction: 1 | -1; count: number; first?: number }
  | { type: "reveal" }
  | { type: "move"; delta: number }
  | { type: "select"; index: number }
  | { type: "commit" }
  | { type: "cancel" };

const mod = (n: number, m: number) => ((n % m) + m) % m;

export const CLOSED: SwitcherState = { phase: "closed" };

export function switcherReducer(state: SwitcherState, action: SwitcherAction): { state: SwitcherState; chosen?: number } {
  switch (action.type) {
    case "trigger":
      if (state.phase === "closed") {
        if (action.count < 2) return { state };
        return { state: { phase: "armed", count: action.count, index: action.direction === 1 ? (action.first ?? 1) : action.count - 1 } };
      }
      return { state: { ...state, index: mod(state.index + action.direction, state.count) } };
    case "reveal":
      return { state: state.phase === "armed" ? { ...state, phase: "open" } : state };
    case "move":
      return { state: state.phase === "closed" ? state : { ...state, index: mod(state.index + action.delta, state.count) } };
    case "select":
      if (state.phase === "closed" || action.index < 0 || action.index >= state.count) return { state };
      return { state: { ...state, index: action.index } };
    case "commit":
      return state.phase === "closed" ? { state } : { state: CLOSED, chosen: state.index };
    case "cancel":
      return { state: CLOSED };
  }
}
