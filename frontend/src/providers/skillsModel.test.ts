// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  agentSwitchStates,
  applyOptimisticEnabled,
  blockedText,
  bulkSwitchTargets,
  checkName,
  copyNotice,
  deleteNotice,
  deletionOf,
  enableNotice,
  errorKind,
  filterGroups,
  modeWhenTurnedOn,
  normalizeSettings,
  rangeSelect,
  sizeText,
  sortGroups,
  skillMdBody,
  type SkillGroup,
  type SkillsListing,
} from "./skillsModel";
import { fixtureGroup, fixtureInstall, fixtureRoot } from "./testing/skillFixtures";

const root = fixtureRoot;
const install = fixtureInstall;
const group = fixtureGroup;

const ROOTS = [
  root("claude:user"),
  root("codex:user"),
  root("codex:system", { kind: "system", writable: false, enableMechanism: "none" }),
  root("claude:plugin:docs:user", { agentId: "claude", kind: "plugin", writable: false, enableMechanism: "none", namespace: "docs" }),
  root("gemini:user"),
];

describe("skills error kinds", () => {
  it.each([
    ["changed-on-disk: SKILL.md was modified by something else", "changed-on-disk"],
    ["io: cannot read /p: No such file or directory (os error 2)", "io"],
    ["io", "io"],
    ["surprise: something", null],
    ["changed-on-disk", "changed-on-disk"],
    ["unknown install claude:user/x", null],
  ])("%s", (text, kind) => {
    expect(errorKind(new Error(text))).toBe(kind);
  });
});

describe("settings normalising", () => {
  it.each<[string, unknown, unknown]>([
    [
      "trims and drops blank labels and empty paths; a text watch flag means on",
      { extraRoots: [{ agentId: " cursor ", path: " ~/.cursor/skills ", label: "  " }, { agentId: "x", path: " " }], watchEnabled: "no", linkMode: "symlink" },
      { extraRoots: [{ agentId: "cursor", path: "~/.cursor/skills" }], linkMode: "copy", watchEnabled: true },
    ],
    ["not an object", 7, { extraRoots: [], linkMode: "copy", watchEnabled: true }],
    [
      "keeps a label and a false watch flag",
      { extraRoots: [{ agentId: "a", path: "/p", label: " L " }, "bad", null], watchEnabled: false },
      { extraRoots: [{ agentId: "a", path: "/p", label: "L" }], linkMode: "copy", watchEnabled: false },
    ],
    ["extraRoots not a list", { extraRoots: { agentId: "a" } }, { extraRoots: [], linkMode: "copy", watchEnabled: true }],
  ])("%s", (_name, input, expected) => {
    expect(normalizeSettings(input)).toEqual(expected);
  });
});

describe("size text", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [150 * 1024 * 1024, "150 MB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [5 * 1024 ** 4 * 2000, "10000 TB"],
  ])("%s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("name check", () => {
  it.each([
    ["", "name is empty"],
    ["a".repeat(65), "name is longer than 64 characters"],
    ["a".repeat(64), null],
    ["a<b", "name must not contain '<' or '>'"],
    ["Pdf", "name must match [a-z0-9-]; found 'P'"],
    ["pdf tools", "name must match [a-z0-9-]; found ' '"],
    ["-pdf", "name must not start or end with a hyphen"],
    ["pdf--tools", "name must not contain a double hyphen"],
    ["my-claude-helper", "name must not contain 'claude'"],
    ["anthropic-claude", "name must not contain 'anthropic'"],
    ["pdf-tools-2", null],
  ])("%j", (name, text) => {
    expect(checkName(name)).toBe(text);
  });
});

describe("bulk notices", () => {
  const ok = (id: string) => ({ installId: id });
  const bad = (id: string, e: string) => ({ installId: id, error: e });
  it.each([
    ["disable, 2 of 3 fail", enableNotice([ok("a"), bad("b", "not-writable: x"), bad("c", "y")], false), "2 of 3 could not be disabled: not-writable: x"],
    ["disable, all fail", enableNotice([bad("a", "e1"), bad("b", "e2"), bad("c", "e3")], false), "Could not disable any of the 3 selected skills: e1"],
    ["enable, none fail", enableNotice([ok("a")], true), null],
    ["delete one", deleteNotice([ok("a")]), "Moved 1 skill to trash."],
    ["delete two", deleteNotice([ok("a"), ok("b")]), "Moved 2 skills to trash."],
    ["delete some fail", deleteNotice([ok("a"), bad("b", "e")]), "Deleted 1 of 2; e"],
    ["delete all fail", deleteNotice([bad("a", "e")]), "Could not delete any of the 1 selected skills: e"],
    ["copy two", copyNotice([ok("a"), ok("b")]), "Copied 2 skills."],
    ["copy one", copyNotice([ok("a")]), "Copied 1 skill."],
  ])("%s", (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe("optimistic switch", () => {
  const listing: SkillsListing = {
    skills: [
      group("pdf", [install("claude:user", "pdf", { claudeOverride: "name-only" }), install("codex:user", "pdf")]),
      group("web", [install("claude:user", "web", { enabled: false, claudeOverride: "off" })]),
    ],
    roots: ROOTS,
    rootDiagnostics: [],
    errors: [],
  };
  it.each<[string, string[], boolean, string | null, Array<[string, boolean | "unknown", string | undefined]>]>([
    ["disable writes off", ["claude:user/pdf"], false, null, [["claude:user/pdf", false, "off"], ["codex:user/pdf", true, undefined]]],
    ["enable with on clears the override", ["claude:user/web"], true, "on", [["claude:user/web", true, undefined]]],
    ["enable with a mode keeps it", ["claude:user/web"], true, "user-invocable-only", [["claude:user/web", true, "user-invocable-only"]]],
    ["enable without a mode clears it", ["claude:user/pdf"], true, null, [["claude:user/pdf", true, undefined]]],
  ])("%s", (_name, ids, enabled, mode, expected) => {
    const next = applyOptimisticEnabled(listing, ids, enabled, mode);
    const all = next.skills.flatMap((g) => g.installs);
    for (const [id, state, override] of expected) {
      const found = all.find((i) => i.id === id)!;
      expect([found.enabled, found.claudeOverride]).toEqual([state, override]);
    }
    expect(listing.skills[0].installs[0].claudeOverride).toBe("name-only");
  });
});

describe("per-agent switch states", () => {
  it.each<[string, SkillGroup, unknown[]]>([
    [
      "plugin only: a badge with the plugin text",
      group("doc", [install("claude:plugin:docs:user", "doc")]),
      [{ agentId: "claude", installIds: [], state: true, blocked: "plugin", mechanism: "none" }],
    ],
    [
      "unreadable Claude settings",
      group("u", [install("claude:user", "u", { enabled: "unknown" })]),
      [{ agentId: "claude", installIds: ["claude:user/u"], state: "unknown", blocked: "unreadable", mechanism: "claude-overrides" }],
    ],
    [
      "two agents, Claude mode remembered, gemini without mechanism",
      group("pdf", [install("claude:user", "pdf", { enabled: false, claudeOverride: "name-only" }), install("gemini:user", "pdf", { enabled: "unknown" })]),
      [
        { agentId: "claude", installIds: ["claude:user/pdf"], state: false, claudeMode: "name-only", mechanism: "claude-overrides" },
        { agentId: "gemini", installIds: [], state: "unknown", blocked: "no-mechanism", mechanism: "none" },
      ],
    ],
    [
      "an unknown override is no mode",
      group("z", [install("claude:user", "z", { claudeOverride: "sometimes" })]),
      [{ agentId: "claude", installIds: ["claude:user/z"], state: true, mechanism: "claude-overrides" }],
    ],
  ])("%s", (_name, g, expected) => {
    expect(agentSwitchStates(g, ROOTS)).toEqual(expected);
  });

  it.each<[string | undefined, string]>([
    ["name-only", "name-only"],
    ["off", "on"],
    [undefined, "on"],
  ])("turning on with remembered mode %s sends %s", (mode, sent) => {
    const g = group("p", [install("claude:user", "p", { enabled: false, claudeOverride: mode })]);
    expect(modeWhenTurnedOn(agentSwitchStates(g, ROOTS)[0])).toBe(sent);
  });

  it.each<[Parameters<typeof blockedText>[0], string, string]>([
    ["plugin", "claude", "Managed by plugin — use /plugin"],
    ["unreadable", "claude", "Could not read settings file"],
    ["no-mechanism", "gemini", "No enable/disable mechanism for Gemini"],
    ["no-mechanism", "cursor", "No enable/disable mechanism for Cursor"],
  ])("blocked text %s %s", (blocked, agent, text) => {
    expect(blockedText(blocked, agent)).toBe(text);
  });
});

describe("filters and sort", () => {
  const groups = [
    group("alpha", [install("claude:user", "alpha", { bytes: 5, modifiedAt: "2026-03-01T00:00:00+00:00" })], { description: "Reads PDFs" }),
    group("beta", [install("codex:user", "beta", { enabled: false, bytes: 50 })], { hasDrift: true }),
    group("gamma", [install("codex:user", "gamma", { bytes: 20, modifiedAt: "2026-02-01T00:00:00+00:00" }), install("claude:user", "gamma")], { hasDrift: true, worstDiagnostic: "warning" }),
    group("sys", [install("codex:system", "sys", { modifiedAt: "2026-05-01T00:00:00+00:00" })]),
  ];
  const names = (list: SkillGroup[]) => list.map((g) => g.name);
  it.each<[string, Parameters<typeof filterGroups>[1], string[]]>([
    ["nothing chosen", { query: "", agents: [], states: [], roots: [] }, ["alpha", "beta", "gamma", "sys"]],
    ["search matches the description", { query: "  pdf ", agents: [], states: [], roots: [] }, ["alpha"]],
    ["Codex and Drift together", { query: "", agents: ["codex"], states: ["drift"], roots: [] }, ["beta", "gamma"]],
    ["two states pass on either", { query: "", agents: [], states: ["disabled", "issues"], roots: [] }, ["beta", "gamma"]],
    ["read-only", { query: "", agents: [], states: ["readOnly"], roots: [] }, ["sys"]],
    ["root filter", { query: "", agents: [], states: [], roots: ["claude:user"] }, ["alpha", "gamma"]],
  ])("%s", (_name, filter, expected) => {
    expect(names(filterGroups(groups, filter, ROOTS))).toEqual(expected);
  });

  it.each<[Parameters<typeof sortGroups>[1], string[]]>([
    ["name", ["alpha", "beta", "gamma", "sys"]],
    ["modified", ["sys", "alpha", "gamma", "beta"]],
    ["size", ["beta", "gamma", "sys", "alpha"]],
    ["agent", ["alpha", "gamma", "beta", "sys"]],
  ])("sort by %s", (order, expected) => {
    expect(names(sortGroups([...groups].reverse(), order))).toEqual(expected);
  });
});

describe("selection", () => {
  it.each<[string, string | null, string, string[]]>([
    ["forward", "b", "d", ["b", "c", "d"]],
    ["backward", "d", "b", ["b", "c", "d"]],
    ["anchor filtered out", "x", "c", ["c"]],
    ["no anchor", null, "c", ["c"]],
  ])("range %s", (_name, anchor, target, expected) => {
    expect(rangeSelect(["a", "b", "c", "d"], anchor, target)).toEqual(expected);
  });

  it("delete counts writable installs and skips read-only groups", () => {
    const selected = [group("a", [install("claude:user", "a"), install("codex:user", "a")]), group("s", [install("codex:system", "s")])];
    expect(deletionOf(selected, ROOTS)).toEqual({ ids: ["claude:user/a", "codex:user/a"], readOnly: 1 });
    expect(bulkSwitchTargets(selected, ROOTS)).toEqual([
      { agentId: "claude", ids: ["claude:user/a"] },
      { agentId: "codex", ids: ["codex:user/a"] },
    ]);
  });
});

describe("SKILL.md body", () => {
  const read = { relPath: "SKILL.md", content: "---\rname: a\r---\rBody\r", stamp: { mtimeMs: 1, len: 20 }, bytes: 20 };
  it("is the core's split of the text, not one of the page's own", () => {
    expect(skillMdBody({ ...read, body: "Body\r" })).toBe("Body\r");
  });
  it("is never guessed from the whole text", () => {
    expect(() => skillMdBody(read)).toThrow("SKILL.md was read without its body");
  });
});
