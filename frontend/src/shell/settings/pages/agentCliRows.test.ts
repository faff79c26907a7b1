// @vitest-environment node
import { describe, expect, it } from "vitest";
import { replaceRow, rowButtons, type IntegrationStatus } from "./agentCliRows";

describe("agent CLI row buttons", () => {
  const cases: [string, IntegrationStatus["mcp"], IntegrationStatus["skill"], boolean, ReturnType<typeof rowButtons>][] = [
    ["missing program, no skill", "agent_missing", "not_installed", false, { install: { label: "Install", disabled: true }, remove: null }],
    ["missing program, old skill", "agent_missing", "outdated", false, { install: { label: "Repair", disabled: false }, remove: { disabled: false } }],
    ["all installed", "installed", "installed", false, { install: null, remove: { disabled: false } }],
    ["nothing installed", "not_installed", "not_installed", false, { install: { label: "Install", disabled: false }, remove: null }],
    ["stale while busy", "stale", "installed", true, { install: { label: "Repair", disabled: true }, remove: { disabled: true } }],
    ["skill only", "not_installed", "installed", false, { install: { label: "Install", disabled: false }, remove: { disabled: false } }],
  ];
  it.each(cases)("%s", (_name, mcp, skill, busy, expected) => {
    expect(rowButtons({ mcp, skill }, busy)).toEqual(expected);
  });

  it("replaces the answered row only", () => {
    const row = (agentId: string, mcp: IntegrationStatus["mcp"]): IntegrationStatus => ({
      agentId,
      name: agentId,
      mcp,
      skill: "not_installed",
      configPath: "",
      skillPath: "",
      detail: null,
    });
    const rows = [row("claude", "not_installed"), row("codex", "not_installed")];
    expect(replaceRow(rows, row("codex", "installed")).map((r) => r.mcp)).toEqual(["not_installed", "installed"]);
  });
});
