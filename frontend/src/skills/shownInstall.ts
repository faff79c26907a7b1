// Which install of a skill its page shows. The address names one (its parameter `install`); without
// it the page takes the first install in a writable root, else the first. While the editor holds
// unsaved text the page keeps the install that text belongs to, whatever a listing refresh brings:
// a copy of the skill in a folder listed earlier changes nothing, and an install that is gone from
// the listing stays shown (with its text) until the user leaves.
import { rootOf, type SkillGroup, type SkillInstall, type SkillRoot } from "@/providers/skillsModel";

export function shownInstall(group: SkillGroup, roots: readonly SkillRoot[], wanted: string | null): SkillInstall | undefined {
  return (
    group.installs.find((i) => i.id === wanted) ??
    group.installs.find((i) => rootOf(roots, i.rootId)?.writable) ??
    group.installs[0]
  );
}

/** What the page shows: the skill, its install, and whether that install has left the listing. */
export interface Shown {
  group?: SkillGroup;
  install?: SkillInstall;
  gone: boolean;
}

/**
 * The skill `key` of the listing `groups` and its shown install. `editing` is what the page showed
 * when the editor's text became unsaved (null while there is none): its install stays shown, in its
 * newest listing when it is still there, else as it was last listed, and then `gone` is true.
 */
export function shownFor(
  groups: readonly SkillGroup[],
  key: string,
  roots: readonly SkillRoot[],
  wanted: string | null,
  editing: { group: SkillGroup; install: SkillInstall } | null,
): Shown {
  const group = groups.find((g) => g.key === key);
  if (editing) {
    const same = group?.installs.find((i) => i.id === editing.install.id);
    if (group && same) return { group, install: same, gone: false };
    return { group: group ?? editing.group, install: editing.install, gone: true };
  }
  return { group, install: group ? shownInstall(group, roots, wanted) : undefined, gone: false };
}

/** The address parameters that name `installId` as the shown install, or null when they already do. */
export function pinnedParams(params: URLSearchParams, installId: string): URLSearchParams | null {
  if (params.get("install") === installId) return null;
  const next = new URLSearchParams(params);
  next.set("install", installId);
  return next;
}
