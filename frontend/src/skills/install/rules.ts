// The display and selection rules of the install dialog, the catalog tab and the update controls,
// kept apart from the components so that they are tested on their own.

export type InstallSource =
  | { kind: "github"; owner: string; repo: string; path?: string; ref?: string }
  | { kind: "localDir"; path: string }
  | { kind: "archive"; path: string };

export interface InstallCandidate {
  name: string;
  path: string;
  description?: string;
}

export interface ResolvedRef {
  sha: string;
  refName: string;
}

export interface InstallPreview {
  source: InstallSource;
  resolvedRef?: ResolvedRef;
  candidates: InstallCandidate[];
  warnings: string[];
}

export interface InstallOutcome {
  candidatePath: string;
  rootId: string;
  ok: boolean;
  path?: string;
  install?: { id: string; dirName: string };
  error?: string;
}

export interface CatalogEntry {
  id: string;
  name: string;
  displayName: string;
  description: string;
  sourceId: string;
  repo: string;
  path: string;
  ref: string;
  treeSha: string | null;
  license: string | null;
  compatibility: string | null;
  tags: string[];
  installed: string[];
  installedByName: boolean;
}

export interface UpdateInfo {
  installId: string;
  name: string;
  source: string;
  currentSha: string | null;
  latestSha: string | null;
  changed: boolean;
}

export interface BulkResult {
  installId: string;
  install?: { id: string; dirName: string };
  error?: string;
}

/** A preview pre-selects its candidates only when it offers at most this many. */
export const PRESELECT_LIMIT = 5;
export const MAX_TAG_FILTERS = 12;

export function describeSource(source: InstallSource): string {
  switch (source.kind) {
    case "github": {
      let text = `GitHub ${source.owner}/${source.repo}`;
      if (source.ref) text += `@${source.ref}`;
      if (source.path) text += ` · ${source.path}`;
      return text;
    }
    case "localDir":
      return `Local folder ${source.path}`;
    case "archive":
      return `Archive ${source.path}`;
  }
}

/** The source to preview: a typed, non-empty reference replaces the recognised one's. */
export function sourceWithRef(source: InstallSource, refText: string): InstallSource {
  const ref = refText.trim();
  if (source.kind !== "github" || ref === "") return source;
  return { ...source, ref };
}

export function preselectedCandidates(preview: InstallPreview): string[] {
  return preview.candidates.length <= PRESELECT_LIMIT ? preview.candidates.map((c) => c.path) : [];
}

/** The text a catalog entry's "Install to…" opens the dialog with. */
export function catalogEntrySource(entry: Pick<CatalogEntry, "repo" | "path" | "ref">): string {
  const base = entry.path ? `${entry.repo}/${entry.path}` : entry.repo;
  return entry.ref ? `${base}@${entry.ref}` : base;
}

/** The most frequent tags over all entries, ties in locale order. */
export function offeredTags(entries: readonly CatalogEntry[], limit = MAX_TAG_FILTERS): string[] {
  const counts = new Map<string, number>();
  for (const entry of entries) for (const tag of entry.tags) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
    .slice(0, limit)
    .map(([tag]) => tag);
}

/** Sources are alternatives, tags must all be present, the search looks at names and the description. */
export function filterCatalog(
  entries: readonly CatalogEntry[],
  search: string,
  sources: readonly string[],
  tags: readonly string[],
): CatalogEntry[] {
  const needle = search.trim().toLowerCase();
  return entries.filter(
    (entry) =>
      (sources.length === 0 || sources.includes(entry.sourceId)) &&
      tags.every((tag) => entry.tags.includes(tag)) &&
      (needle === "" ||
        entry.name.toLowerCase().includes(needle) ||
        entry.displayName.toLowerCase().includes(needle) ||
        entry.description.toLowerCase().includes(needle)),
  );
}

export function byteSizeText(value: number): string {
  if (!Number.isFinite(value) || value < 0) return "—";
  if (value < 1024) return `${value} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let size = value / 1024;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${size >= 100 ? size.toFixed(0) : size.toFixed(1)} ${units[unit]}`;
}

// One rule for the notice, shared with the skills store that shows it.
export { installNotice } from "@/providers/skillsModel";

export function checkNotice(updates: readonly UpdateInfo[]): string {
  const changed = updates.filter((u) => u.changed).length;
  if (changed === 0) return "Every installed skill is up to date.";
  return `${changed} update${changed === 1 ? "" : "s"} available.`;
}

export function updateAllNotice(results: readonly BulkResult[]): string {
  const failed = results.filter((r) => r.error !== undefined);
  if (failed.length > 0) {
    if (failed.length === results.length) {
      return `Could not update any of the ${results.length} skills: ${failed[0].error}`;
    }
    return `Updated ${results.length - failed.length} of ${results.length}; ${failed[0].error}`;
  }
  return results.length === 1 ? "Updated 1 skill." : `Updated ${results.length} skills.`;
}

/** The skill page an installed outcome links to. */
export function installedSkillLink(install: { id: string; dirName: string }): string {
  return `/skills/${encodeURIComponent(`:${install.dirName}`)}?install=${encodeURIComponent(install.id)}`;
}
