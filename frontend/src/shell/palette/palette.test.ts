// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AgentTool, ProjectView, SessionView } from "@/providers/workspace";
import { paletteFilter, paletteScore, recencyBoosts, skillPaletteItems, workspacePaletteItems } from "./items";

describe("paletteScore", () => {
  it.each([
    ["JSON Formatter", "", [], 1],
    ["JSON Formatter", "  ", [], 1],
    ["JSON Formatter", "json", [], 1],
    ["JSON Formatter", " JSON ", [], 1],
    ["JSON Formatter", "format", [], 0.8],
    ["JSON Formatter", "prett", ["prettify"], 0.5],
    ["JSON Formatter", "jf", [], 0.3],
    ["JSON  Formatter  Tool", "ft", [], 0.3],
    ["JSON Formatter", "xyz", ["prettify"], 0],
  ] as const)("%j for %j with %j scores %s", (value, query, keywords, score) => {
    expect(paletteScore(value, query, [...keywords])).toBe(score);
  });
});

describe("recency", () => {
  const targets = [
    { value: "Base64 Converter", path: "/base64-converter" },
    { value: "Hash Generator", path: "/hash-generator/" },
    { value: "Settings General", path: "/settings/general" },
    { value: "home start overview", path: "/" },
  ];

  it("gives a bonus falling with the rank, leaving out the current page", () => {
    const bonus = recencyBoosts(targets, ["/", "/hash-generator", "/base64-converter", "/x"], "/");
    expect(bonus.get("hash generator")).toBeCloseTo(0.09);
    expect(bonus.get("base64 converter")).toBeCloseTo(0.09 * (1 - 1 / 3));
    expect(bonus.has("home start overview")).toBe(false);
    // Settings pages share the "/settings" key, which no page path equals.
    expect(bonus.has("settings general")).toBe(false);
  });

  it("reorders within a score class only", () => {
    const filter = paletteFilter(recencyBoosts(targets, ["/hash-generator"], "/"));
    // Both contain "e": the visited one wins among substring matches...
    expect(filter("Hash Generator", "gen")).toBeGreaterThan(filter("Base64 Converter", "ver"));
    expect(filter("Hash Generator", "gen")).toBeCloseTo(0.89);
    // ...but a prefix match never visited still beats a substring match just visited.
    expect(filter("Base64 Converter", "b")).toBe(1);
    expect(filter("Hash Generator", "gen")).toBeLessThan(1);
    expect(filter("Hash Generator", "zzz")).toBe(0);
    expect(filter("Hash Generator", "")).toBe(1);
  });
});

describe("workspacePaletteItems", () => {
  const project = (id: string, extra: Partial<ProjectView> = {}): ProjectView => ({ id, name: id.toUpperCase(), path: `/w/${id}`, favorite: false, dirMissing: false, commands: [], ...extra });
  const session = (id: string, projectId: string, kind: SessionView["kind"]): SessionView => ({ id, projectId, kind, name: id, createdAt: "" });
  const tools: AgentTool[] = [
    { id: "claude", name: "Claude", command: "claude", args: [], enabled: true, builtin: true },
    { id: "codex", name: "Codex", command: "codex", args: [], enabled: true, builtin: true },
    { id: "gemini", name: "Gemini", command: "gemini", args: [], enabled: false, builtin: true },
  ];
  const lists = workspacePaletteItems({
    projects: [project("a", { commands: [{ id: "dev", name: "dev", command: "npm run dev", trusted: true, source: "local", processId: "dev-p" }] }), project("b"), project("m", { dirMissing: true })],
    sessions: [session("s1", "a", "agent"), session("s2", "a", "terminal"), session("s3", "b", "agent"), session("gone", "zzz", "terminal")],
    processes: {
      s1: { id: "s1", projectId: "a", lifecycleState: "running" },
      s2: { id: "s2", projectId: "a", lifecycleState: "running" },
      s3: { id: "s3", projectId: "b", lifecycleState: "exited" },
      "dev-p": { id: "dev-p", projectId: "a", lifecycleState: "starting" },
      gone: { id: "gone", projectId: "zzz", lifecycleState: "running" },
    },
    activities: { s1: { state: "waiting_for_permission", detectedAt: "" }, s3: { state: "waiting_for_input", detectedAt: "" } },
    agentTools: tools,
    probes: { claude: { status: "ready" }, codex: { status: "broken" }, gemini: { status: "ready" } },
  });

  it("puts live sessions needing attention first, then sessions, commands and projects", () => {
    expect(lists.attention.map((i) => [i.key, i.subtitle])).toEqual([["session:s1", "Permission required · A"]]);
    expect(lists.workspace.map((i) => i.key)).toEqual(["session:s2", "command:dev", "project:a", "project:b", "project:m"]);
    expect(lists.workspace.find((i) => i.key === "project:a")!.subtitle).toBe("Project · 1 need attention");
    expect(lists.workspace.find((i) => i.key === "project:b")!.subtitle).toBe("Project · stopped");
    expect(lists.workspace.find((i) => i.key === "session:s2")!.keywords).toEqual(["A", "terminal", "Terminal", "s2"]);
  });

  it("offers stop/restart for a live project, start otherwise, agents only for ready enabled tools, nothing for a missing folder", () => {
    expect(lists.actions.map((i) => i.key)).toEqual(["stop:a", "restart:a", "new-terminal:a", "new-agent:a:claude", "start:b", "new-terminal:b", "new-agent:b:claude"]);
    expect(lists.actions.find((i) => i.key === "new-agent:a:claude")).toMatchObject({ title: "New Agent: Claude in A", subtitle: "Launch claude", action: { type: "new-agent", projectId: "a", agentToolId: "claude" } });
  });
});

describe("skillPaletteItems", () => {
  it("lists the manager, install and the first 50 skills by display name", () => {
    const skills = Array.from({ length: 80 }, (_, i) => ({ key: `k/${i}`, name: `s${i}`, displayName: `Skill ${String(i).padStart(2, "0")}`, agents: ["claude", "codex"], namespace: i % 2 ? "ns" : null }));
    const items = skillPaletteItems(skills.reverse());
    expect(items).toHaveLength(52);
    expect(items.slice(0, 2).map((i) => i.key)).toEqual(["skills:open-manager", "skills:install"]);
    expect(items[0].subtitle).toBe("80 skills");
    expect(items[2]).toMatchObject({ title: "Skill: Skill 00", subtitle: "claude, codex", keywords: ["s0", "claude", "codex", "skill"], action: { type: "navigate", to: "/skills/k%2F0" } });
    expect(items.at(-1)!.title).toBe("Skill: Skill 49");
    expect(skillPaletteItems([skills[0]])[0].subtitle).toBe("1 skill");
  });
});
