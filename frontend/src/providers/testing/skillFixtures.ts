// Small listing records for tests of the skills state and pages: a root id such as "claude:user"
// names the agent, and every field has a plain default that a test overrides where it matters.
import type { SkillGroup, SkillInstall, SkillRoot } from "../skillsModel";

export function fixtureRoot(id: string, over: Partial<SkillRoot> = {}): SkillRoot {
  const agentId = id.split(":")[0];
  return {
    id,
    agentId,
    path: "/h/" + id,
    kind: "user",
    namespace: "",
    writable: true,
    installTarget: true,
    exists: true,
    label: "~/" + id,
    enableMechanism: agentId === "claude" ? "claude-overrides" : agentId === "codex" ? "codex-config" : "none",
    ...over,
  };
}

export function fixtureInstall(rootId: string, dirName: string, over: Partial<SkillInstall> = {}): SkillInstall {
  return {
    id: `${rootId}/${dirName}`,
    rootId,
    agentId: rootId.split(":")[0],
    dirName,
    path: `/h/${rootId}/${dirName}`,
    skillMdPath: `/h/${rootId}/${dirName}/SKILL.md`,
    isSymlink: false,
    frontmatter: {},
    bodyPreview: "",
    files: 1,
    bytes: 10,
    treeHash: "0".repeat(64),
    modifiedAt: "2026-01-01T00:00:00+00:00",
    enabled: true,
    diagnostics: [],
    updateAvailable: false,
    ...over,
  };
}

export function fixtureGroup(name: string, installs: SkillInstall[], over: Partial<SkillGroup> = {}): SkillGroup {
  return {
    key: ":" + name,
    namespace: "",
    name,
    displayName: name,
    description: "",
    installs,
    agents: [...new Set(installs.map((i) => i.agentId))],
    portable: true,
    hasDrift: false,
    ...over,
  };
}
