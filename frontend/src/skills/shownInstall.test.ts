// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { SkillGroup, SkillInstall } from "@/providers/skillsModel";
import { fixtureGroup, fixtureInstall, fixtureRoot } from "@/providers/testing/skillFixtures";
import { pinnedParams, shownFor } from "./shownInstall";

const ROOTS = [fixtureRoot("claude:plugin:x", { writable: false, kind: "plugin" }), fixtureRoot("claude:user"), fixtureRoot("codex:user")];
const plugin = fixtureInstall("claude:plugin:x", "deploy");
const claude = fixtureInstall("claude:user", "deploy");
const codex = fixtureInstall("codex:user", "deploy");
const group = (...installs: SkillInstall[]) => fixtureGroup("deploy", installs);
const other = fixtureGroup("notes", [fixtureInstall("claude:user", "notes")]);

describe("the shown install", () => {
  // [case, listing, wanted, editing (what was shown when the text became unsaved), shown id, gone]
  it.each<[string, SkillGroup[], string | null, { group: SkillGroup; install: SkillInstall } | null, string | undefined, boolean]>([
    ["the address names it", [group(claude, codex)], codex.id, null, codex.id, false],
    ["no address: the first in a writable root", [group(plugin, codex, claude)], null, null, codex.id, false],
    ["an address naming none of them: the first in a writable root", [group(plugin, claude)], "gone/deploy", null, claude.id, false],
    ["no writable root: the first", [group(plugin)], null, null, plugin.id, false],
    ["no such skill", [other], null, null, undefined, false],
    ["a copy listed earlier, no unsaved text: the earlier one", [group(claude, codex)], null, null, claude.id, false],
    ["a copy listed earlier under unsaved text: the edited one", [group(claude, codex)], null, { group: group(codex), install: codex }, codex.id, false],
    ["under unsaved text the address names another", [group(claude, codex)], claude.id, { group: group(claude, codex), install: codex }, codex.id, false],
    ["the edited install gone, the skill still listed", [group(claude)], codex.id, { group: group(claude, codex), install: codex }, codex.id, true],
    ["the edited install gone with its skill", [other], codex.id, { group: group(codex), install: codex }, codex.id, true],
  ])("%s", (_case, groups, wanted, editing, id, gone) => {
    const shown = shownFor(groups, ":deploy", ROOTS, wanted, editing);
    expect(shown.install?.id).toBe(id);
    expect(shown.gone).toBe(gone);
    if (id !== undefined) expect(shown.group?.key).toBe(":deploy");
  });

  it("keeps the edited install's newest listing while it is listed", () => {
    const relisted = { ...codex, bytes: 99 };
    const shown = shownFor([group(claude, relisted)], ":deploy", ROOTS, null, { group: group(codex), install: codex });
    expect(shown.install).toBe(relisted);
    expect(shown.group?.installs).toHaveLength(2);
  });

  it("writes the install into the address unless it is there, keeping the other parameters", () => {
    expect(pinnedParams(new URLSearchParams("install=" + encodeURIComponent(codex.id)), codex.id)).toBeNull();
    expect(pinnedParams(new URLSearchParams("tab=x&install=a"), codex.id)?.toString()).toBe("tab=x&install=" + encodeURIComponent(codex.id));
    expect(pinnedParams(new URLSearchParams(""), codex.id)?.get("install")).toBe(codex.id);
  });
});
