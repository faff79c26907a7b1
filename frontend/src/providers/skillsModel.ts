// The skills manager's records as the core sends them, the client's constant tables and the pure
// rules that the skills state and its pages share (search, filters, sort, selection, switch state,
// summaries). Nothing here talks to the core.

export type DiagnosticLevel = "error" | "warning" | "info";
export type EnabledState = boolean | "unknown";
export type ClaudeMode = "on" | "name-only" | "user-invocable-only" | "off";
export type SkillFixId = "hoist-nested" | "set-name-to-dir" | "rename-key" | "prune-codex-config" | "sync-from";
export type RootKind = "user" | "system" | "plugin";
export type EnableMechanism = "claude-overrides" | "codex-config" | "none";
export type SkillTemplate = "portable" | "claude-task" | "codex";
export type ConflictPolicy = "skip" | "overwrite" | "rename";

export interface SkillDiagnostic {
  level: DiagnosticLevel;
  code: string;
  message: string;
  fix?: SkillFixId;
}

export interface SkillFrontmatter {
  name?: string;
  description?: string;
  license?: string;
  compatibility?: string;
  allowedTools?: string[];
  metadata?: Record<string, string>;
  claude?: Record<string, unknown>;
  unknown?: Record<string, unknown>;
}

export interface CodexSidecar {
  displayName?: string;
  shortDescription?: string;
  iconSmall?: string;
  iconLarge?: string;
  brandColor?: string;
  defaultPrompt?: string;
  tools?: string[];
  allowImplicitInvocation?: boolean;
}

export interface SkillProvenance {
  source: string;
  ref?: string;
  treeSha?: string;
  installedAt: string;
  updatedAt: string;
}

export interface SkillInstall {
  id: string;
  rootId: string;
  agentId: string;
  dirName: string;
  path: string;
  skillMdPath: string;
  isSymlink: boolean;
  linkTarget?: string;
  frontmatter: SkillFrontmatter;
  frontmatterError?: string;
  bodyPreview: string;
  files: number;
  bytes: number;
  treeHash: string;
  modifiedAt: string;
  enabled: EnabledState;
  claudeOverride?: string;
  codexSidecar?: CodexSidecar;
  diagnostics: SkillDiagnostic[];
  provenance?: SkillProvenance;
  updateAvailable: boolean;
  nestedChild?: string;
}

export interface SkillGroup {
  key: string;
  namespace: string;
  name: string;
  displayName: string;
  description: string;
  installs: SkillInstall[];
  agents: string[];
  portable: boolean;
  hasDrift: boolean;
  worstDiagnostic?: DiagnosticLevel;
}

export interface SkillRoot {
  id: string;
  agentId: string;
  path: string;
  kind: RootKind;
  namespace: string;
  writable: boolean;
  installTarget: boolean;
  exists: boolean;
  label: string;
  enableMechanism: EnableMechanism;
}

export interface RootDiagnostics {
  rootId: string;
  diagnostics: SkillDiagnostic[];
}

export interface SkillsListing {
  skills: SkillGroup[];
  roots: SkillRoot[];
  rootDiagnostics: RootDiagnostics[];
  errors: Array<{ path: string; message: string }>;
}

export interface BulkResult {
  installId: string;
  install?: SkillInstall;
  error?: string;
}

export interface FileStamp {
  mtimeMs: number;
  len: number;
}

export interface FileEntry {
  relPath: string;
  bytes: number;
  isDir: boolean;
  isText: boolean;
  isSymlink: boolean;
}

export interface FileContent {
  relPath: string;
  content: string;
  stamp: FileStamp;
  bytes: number;
  /** Of the skill's SKILL.md only: the body as the core splits it off the frontmatter. */
  body?: string;
}

export interface DiffEntry {
  relPath: string;
  status: "same" | "added" | "removed" | "changed";
  aText?: string;
  bText?: string;
}

export type FrontmatterChange = { op: "set"; key: string; value: unknown } | { op: "remove"; key: string };

export interface ExtraRoot {
  agentId: string;
  path: string;
  label?: string;
}

export interface SkillsSettings {
  extraRoots: ExtraRoot[];
  linkMode: "copy";
  watchEnabled: boolean;
}

export const DEFAULT_SKILLS_SETTINGS: SkillsSettings = { extraRoots: [], linkMode: "copy", watchEnabled: true };

// ---- constant tables ----

export const CLAUDE_VISIBILITY_MODES: readonly ClaudeMode[] = ["on", "name-only", "user-invocable-only"];
export const CLAUDE_MODE_LABELS: Record<ClaudeMode, string> = {
  on: "On",
  "name-only": "Name only",
  "user-invocable-only": "User-invocable only",
  off: "Off",
};
const KNOWN_CLAUDE_MODES: readonly string[] = ["on", "name-only", "user-invocable-only", "off"];

export const SKILL_TEMPLATES: ReadonlyArray<{ value: SkillTemplate; label: string; description: string }> = [
  { value: "portable", label: "Portable", description: "Open-spec frontmatter only (name, description, license) — works with any agent." },
  { value: "claude-task", label: "Claude task", description: "Adds when_to_use, argument-hint and a $ARGUMENTS section for Claude Code." },
  { value: "codex", label: "Codex", description: "Portable frontmatter plus an agents/openai.yaml sidecar for Codex." },
];

export const CONFLICT_LABELS: Record<ConflictPolicy, string> = {
  skip: "Skip (keep the existing copy)",
  overwrite: "Overwrite",
  rename: "Keep both (rename the new copy)",
};

export const ROOT_FIX_PREFIX = "root:";

const AGENT_NAMES: Record<string, string> = { claude: "Claude", codex: "Codex", gemini: "Gemini", opencode: "OpenCode" };

export function agentName(id: string): string {
  return AGENT_NAMES[id] ?? (id ? id[0].toUpperCase() + id.slice(1) : id);
}

export const ERROR_KINDS = [
  "not-found",
  "not-writable",
  "exists",
  "outside-root",
  "changed-on-disk",
  "too-large",
  "binary",
  "invalid",
  "frontmatter-parse",
  "frontmatter-round-trip",
  "network",
  "rate-limited",
  "archive-rejected",
  "io",
] as const;
export type SkillErrorKind = (typeof ERROR_KINDS)[number];

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** The kind of a failed skills command: the part of its text before the first ": ", when it names one. */
export function errorKind(error: unknown): SkillErrorKind | null {
  const text = errorText(error);
  const cut = text.indexOf(": ");
  const head = cut === -1 ? text : text.slice(0, cut);
  return (ERROR_KINDS as readonly string[]).includes(head) ? (head as SkillErrorKind) : null;
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

/** `s` unless the count is exactly 1. */
export function s(n: number): string {
  return n === 1 ? "" : "s";
}

// ---- settings ----

export function normalizeSettings(value: unknown): SkillsSettings {
  const object = value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const roots: ExtraRoot[] = [];
  if (Array.isArray(object.extraRoots)) {
    for (const item of object.extraRoots) {
      if (item === null || typeof item !== "object" || Array.isArray(item)) continue;
      const { agentId, path, label } = item as Record<string, unknown>;
      if (typeof agentId !== "string" || typeof path !== "string") continue;
      if (!agentId.trim() || !path.trim()) continue;
      const root: ExtraRoot = { agentId: agentId.trim(), path: path.trim() };
      if (typeof label === "string" && label.trim()) root.label = label.trim();
      roots.push(root);
    }
  }
  return {
    extraRoots: roots,
    linkMode: "copy",
    watchEnabled: typeof object.watchEnabled === "boolean" ? object.watchEnabled : true,
  };
}

// ---- optimistic switch and summaries ----

export function applyOptimisticEnabled(
  listing: SkillsListing,
  ids: readonly string[],
  enabled: boolean,
  mode: string | null | undefined,
): SkillsListing {
  const wanted = new Set(ids);
  const override = enabled ? (mode && mode !== "on" ? mode : undefined) : "off";
  return {
    ...listing,
    skills: listing.skills.map((group) =>
      group.installs.some((install) => wanted.has(install.id))
        ? {
            ...group,
            installs: group.installs.map((install) => {
              if (!wanted.has(install.id)) return install;
              const next: SkillInstall = { ...install, enabled };
              if (override === undefined) delete next.claudeOverride;
              else next.claudeOverride = override;
              return next;
            }),
          }
        : group,
    ),
  };
}

export function enableNotice(results: readonly BulkResult[], enabled: boolean): string | null {
  const failed = results.filter((r) => r.error !== undefined && r.error !== null);
  if (failed.length === 0) return null;
  const n = results.length;
  if (failed.length === n) return `Could not ${enabled ? "enable" : "disable"} any of the ${n} selected skills: ${failed[0].error}`;
  return `${failed.length} of ${n} could not be ${enabled ? "enabled" : "disabled"}: ${failed[0].error}`;
}

export function deleteNotice(results: readonly BulkResult[]): string {
  return bulkNotice(results, {
    none: "Could not delete any of the {n} selected skills: {e}",
    some: "Deleted {k} of {n}; {e}",
    one: "Moved 1 skill to trash.",
    many: "Moved {n} skills to trash.",
  });
}

export function copyNotice(results: readonly BulkResult[]): string {
  return bulkNotice(results, {
    none: "Could not copy any of the {n} selected skills: {e}",
    some: "Copied {k} of {n}; {e}",
    one: "Copied 1 skill.",
    many: "Copied {n} skills.",
  });
}

export function updateAllNotice(results: ReadonlyArray<{ error?: string | null }>): string {
  return bulkNotice(results, {
    none: "Could not update any of the {n} skills: {e}",
    some: "Updated {k} of {n}; {e}",
    one: "Updated 1 skill.",
    many: "Updated {n} skills.",
  });
}

function bulkNotice(
  results: ReadonlyArray<{ error?: string | null }>,
  texts: { none: string; some: string; one: string; many: string },
): string {
  const n = results.length;
  const failed = results.filter((r) => r.error !== undefined && r.error !== null);
  const fill = (t: string) =>
    t.replace("{n}", String(n)).replace("{k}", String(n - failed.length)).replace("{e}", String(failed[0]?.error ?? ""));
  if (failed.length > 0 && failed.length === n) return fill(texts.none);
  if (failed.length > 0) return fill(texts.some);
  return n === 1 ? texts.one : fill(texts.many);
}

// The core refuses a copy the user chose to skip with the "exists" error of the skip rule; the user
// asked for that, so it is counted as skipped, not as a failure.
const SKIPPED = /^exists: .* — skipped$/;

export function installNotice(outcomes: ReadonlyArray<{ ok?: boolean; error?: string | null }>): string {
  const n = outcomes.length;
  const k = outcomes.filter((o) => o.ok === true).length;
  if (k === n) return `Installed ${k} skill${s(k)}.`;
  const skipped = outcomes.filter((o) => o.ok !== true && typeof o.error === "string" && SKIPPED.test(o.error)).length;
  const failed = n - k - skipped;
  const parts = [skipped > 0 ? `${skipped} skipped` : "", failed > 0 ? `${failed} failed` : ""].filter(Boolean);
  return `Installed ${k} of ${n}; ${parts.join(", ")}.`;
}

export function updatesNotice(updates: ReadonlyArray<{ changed?: boolean }>): string {
  const c = updates.filter((u) => u.changed === true).length;
  return c === 0 ? "Every installed skill is up to date." : `${c} update${s(c)} available.`;
}

// ---- shared helpers of the pages ----

export function skillUrlPart(key: string): string {
  return encodeURIComponent(key);
}

export function skillPath(key: string, installId?: string): string {
  const base = "/skills/" + skillUrlPart(key);
  return installId ? `${base}?install=${encodeURIComponent(installId)}` : base;
}

export function groupSize(group: SkillGroup): { files: number; bytes: number } {
  return group.installs.reduce((sum, i) => ({ files: sum.files + i.files, bytes: sum.bytes + i.bytes }), { files: 0, bytes: 0 });
}

export function sizeText(value: number): string {
  if (!Number.isFinite(value) || value < 0) return "—";
  if (value < 1024) return `${value} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = value / 1024;
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[unit]}`;
}

export function rootOf(roots: readonly SkillRoot[], id: string): SkillRoot | undefined {
  return roots.find((r) => r.id === id);
}

export function isReadOnlyGroup(group: SkillGroup, roots: readonly SkillRoot[]): boolean {
  if (group.installs.length === 0) return false;
  return !group.installs.some((i) => rootOf(roots, i.rootId)?.writable === true);
}

export function agentLevel(group: SkillGroup, agentId: string): "error" | "warning" | null {
  const installs = group.installs.filter((i) => i.agentId === agentId);
  if (installs.some((i) => i.diagnostics.some((d) => d.level === "error"))) return "error";
  if (installs.some((i) => i.diagnostics.some((d) => d.level === "warning"))) return "warning";
  return null;
}

export function matchesSearch(group: SkillGroup, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [group.name, group.displayName, group.description, group.namespace].some((t) => t.toLowerCase().includes(q));
}

export type StateFilter = "enabled" | "disabled" | "issues" | "readOnly" | "drift";
export const STATE_FILTERS: ReadonlyArray<{ value: StateFilter; label: string }> = [
  { value: "enabled", label: "Enabled" },
  { value: "disabled", label: "Disabled" },
  { value: "issues", label: "Issues" },
  { value: "readOnly", label: "Read-only" },
  { value: "drift", label: "Drift" },
];

export function hasIssues(group: { worstDiagnostic?: DiagnosticLevel | null }): boolean {
  return group.worstDiagnostic === "error" || group.worstDiagnostic === "warning";
}

export function satisfiesState(group: SkillGroup, state: StateFilter, roots: readonly SkillRoot[]): boolean {
  switch (state) {
    case "enabled":
      return group.installs.some((i) => i.enabled === true);
    case "disabled":
      return group.installs.some((i) => i.enabled === false);
    case "issues":
      return hasIssues(group);
    case "readOnly":
      return isReadOnlyGroup(group, roots);
    case "drift":
      return group.hasDrift;
  }
}

export interface ListFilter {
  query: string;
  agents: readonly string[];
  states: readonly StateFilter[];
  roots: readonly string[];
}

export function filterGroups(groups: readonly SkillGroup[], filter: ListFilter, roots: readonly SkillRoot[]): SkillGroup[] {
  return groups.filter(
    (g) =>
      matchesSearch(g, filter.query) &&
      (filter.agents.length === 0 || g.agents.some((a) => filter.agents.includes(a))) &&
      (filter.states.length === 0 || filter.states.some((st) => satisfiesState(g, st, roots))) &&
      (filter.roots.length === 0 || g.installs.some((i) => filter.roots.includes(i.rootId))),
  );
}

export type SortOrder = "name" | "modified" | "size" | "agent";
export const SORT_ORDERS: ReadonlyArray<{ value: SortOrder; label: string }> = [
  { value: "name", label: "Name" },
  { value: "modified", label: "Modified" },
  { value: "size", label: "Size" },
  { value: "agent", label: "Agent" },
];

function latestModified(group: SkillGroup): string {
  return group.installs.reduce((latest, i) => (i.modifiedAt > latest ? i.modifiedAt : latest), "");
}

export function sortGroups(groups: readonly SkillGroup[], order: SortOrder): SkillGroup[] {
  const byName = (a: SkillGroup, b: SkillGroup) => a.displayName.localeCompare(b.displayName);
  const list = [...groups];
  switch (order) {
    case "name":
      return list.sort(byName);
    case "modified":
      return list.sort((a, b) => {
        const x = latestModified(a);
        const y = latestModified(b);
        return x === y ? 0 : x < y ? 1 : -1;
      });
    case "size":
      return list.sort((a, b) => groupSize(b).bytes - groupSize(a).bytes);
    case "agent":
      return list.sort((a, b) => [...a.agents].sort().join(",").localeCompare([...b.agents].sort().join(",")) || byName(a, b));
  }
}

export function rangeSelect(ordered: readonly string[], anchor: string | null, target: string): string[] {
  const from = anchor === null ? -1 : ordered.indexOf(anchor);
  const to = ordered.indexOf(target);
  if (from === -1 || to === -1) return [target];
  return ordered.slice(Math.min(from, to), Math.max(from, to) + 1);
}

export function aggregateEnabled(installs: readonly SkillInstall[]): EnabledState {
  if (installs.length === 0) return "unknown";
  if (installs.some((i) => i.enabled === true)) return true;
  if (installs.some((i) => i.enabled === false)) return false;
  return "unknown";
}

export type Blocked = "plugin" | "unreadable" | "no-mechanism";

export interface AgentSwitchState {
  agentId: string;
  installIds: string[];
  state: EnabledState;
  claudeMode?: ClaudeMode;
  blocked?: Blocked;
  mechanism: EnableMechanism;
}

export function agentSwitchStates(group: SkillGroup, roots: readonly SkillRoot[]): AgentSwitchState[] {
  return group.agents.map((agentId) => {
    const installs = group.installs.filter((i) => i.agentId === agentId);
    const switchable = installs.filter((i) => {
      const root = rootOf(roots, i.rootId);
      return root !== undefined && root.writable && root.enableMechanism !== "none";
    });
    if (switchable.length === 0) {
      const plugin = installs.some((i) => rootOf(roots, i.rootId)?.kind === "plugin");
      return { agentId, installIds: [], state: aggregateEnabled(installs), blocked: plugin ? "plugin" : "no-mechanism", mechanism: "none" };
    }
    const state = aggregateEnabled(switchable);
    const override = switchable.find((i) => i.claudeOverride !== undefined)?.claudeOverride;
    const result: AgentSwitchState = {
      agentId,
      installIds: switchable.map((i) => i.id),
      state,
      mechanism: rootOf(roots, switchable[0].rootId)!.enableMechanism,
    };
    if (override !== undefined && KNOWN_CLAUDE_MODES.includes(override)) result.claudeMode = override as ClaudeMode;
    if (state === "unknown") result.blocked = "unreadable";
    return result;
  });
}

export function blockedText(blocked: Blocked | undefined, agentId: string): string {
  if (blocked === "plugin") return "Managed by plugin — use /plugin";
  if (blocked === "unreadable") return "Could not read settings file";
  return `No enable/disable mechanism for ${agentName(agentId)}`;
}

/** The Claude mode a switch turned on sends: the remembered visibility unless that was off. */
export function modeWhenTurnedOn(state: AgentSwitchState): ClaudeMode {
  return state.claudeMode && state.claudeMode !== "off" ? state.claudeMode : "on";
}

export function checkName(name: string): string | null {
  if (name === "") return "name is empty";
  if ([...name].length > 64) return "name is longer than 64 characters";
  if (name.includes("<") || name.includes(">")) return "name must not contain '<' or '>'";
  const bad = [...name].find((c) => !/[a-z0-9-]/.test(c));
  if (bad !== undefined) return `name must match [a-z0-9-]; found '${bad}'`;
  if (name.startsWith("-") || name.endsWith("-")) return "name must not start or end with a hyphen";
  if (name.includes("--")) return "name must not contain a double hyphen";
  for (const word of ["anthropic", "claude"]) if (name.toLowerCase().includes(word)) return `name must not contain '${word}'`;
  return null;
}

/** The installs of the selected groups that a bulk delete acts on, and how many groups it skips. */
export function deletionOf(groups: readonly SkillGroup[], roots: readonly SkillRoot[]): { ids: string[]; readOnly: number } {
  const ids: string[] = [];
  let readOnly = 0;
  for (const group of groups) {
    const writable = group.installs.filter((i) => rootOf(roots, i.rootId)?.writable === true);
    if (writable.length === 0) readOnly += 1;
    ids.push(...writable.map((i) => i.id));
  }
  return { ids, readOnly };
}

/** Per agent, the switchable install ids among the selected groups, agents in locale order. */
export function bulkSwitchTargets(groups: readonly SkillGroup[], roots: readonly SkillRoot[]): Array<{ agentId: string; ids: string[] }> {
  const byAgent = new Map<string, string[]>();
  for (const group of groups) {
    for (const state of agentSwitchStates(group, roots)) {
      if (state.installIds.length === 0) continue;
      byAgent.set(state.agentId, [...(byAgent.get(state.agentId) ?? []), ...state.installIds]);
    }
  }
  return [...byAgent.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([agentId, ids]) => ({ agentId, ids }));
}

// ---- SKILL.md text ----

/**
 * The body of a SKILL.md read with `skills_read_file`. The core splits it off the frontmatter as its
 * save replaces it, so a body edited here never carries the frontmatter into the file a second time;
 * the page reads no fence itself.
 */
export function skillMdBody(file: FileContent): string {
  if (file.body === undefined) throw new Error(`${file.relPath} was read without its body`);
  return file.body;
}
