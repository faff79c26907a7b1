import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SkillsProvider } from "@/providers/skills";
import type { DiffEntry, SkillsListing } from "@/providers/skillsModel";
import { fixtureGroup, fixtureInstall, fixtureRoot } from "@/providers/testing/skillFixtures";
import { DriftDialog } from "./dialogs";

const GROUP = fixtureGroup("drifted", [fixtureInstall("claude:user", "drifted"), fixtureInstall("codex:user", "drifted")], { hasDrift: true });
const LISTING: SkillsListing = { skills: [GROUP], roots: [fixtureRoot("claude:user"), fixtureRoot("codex:user")], rootDiagnostics: [], errors: [] };

// The source changed a.md and alone holds b.md; the target alone holds 0.md and c.md.
const ENTRIES: DiffEntry[] = [
  { relPath: "0.md", status: "added", bText: "0\n" },
  { relPath: "SKILL.md", status: "same" },
  { relPath: "a.md", status: "changed", aText: "new\n", bText: "old\n" },
  { relPath: "b.md", status: "removed", aText: "b\n" },
  { relPath: "c.md", status: "added", bText: "c\n" },
];

describe("DriftDialog", () => {
  it("chooses at first only the files the source has, offers the target's own, and syncs the chosen ones", async () => {
    const core = installFakeCore({
      skills_get_settings: () => ({}),
      skills_list: () => LISTING,
      skills_diff_installs: () => ENTRIES,
      skills_apply_fix: () => "Synced 2 files from the other install.",
    });
    render(
      <SkillsProvider>
        <DriftDialog group={GROUP} open source="claude:user/drifted" target="codex:user/drifted" onClose={() => {}} />
      </SkillsProvider>,
    );
    const box = (path: string) => screen.getByRole<HTMLInputElement>("checkbox", { name: `Sync ${path}` });
    await waitFor(() => expect(box("a.md")).toBeTruthy());
    expect(ENTRIES.map((e) => [e.relPath, box(e.relPath).checked, box(e.relPath).disabled])).toEqual([
      ["0.md", false, false],
      ["SKILL.md", false, true],
      ["a.md", true, false],
      ["b.md", true, false],
      ["c.md", false, false],
    ]);
    expect(core.calls.find((c) => c.cmd === "skills_diff_installs")?.args).toEqual({ aId: "claude:user/drifted", bId: "codex:user/drifted" });

    act(() => fireEvent.click(screen.getByRole("button", { name: "Sync 2 selected" })));
    await waitFor(() => expect(core.commands()).toContain("skills_apply_fix"));
    expect(core.calls.find((c) => c.cmd === "skills_apply_fix")?.args).toEqual({
      installId: "codex:user/drifted",
      fixId: "sync-from",
      payload: { fromInstallId: "claude:user/drifted", files: ["a.md", "b.md"] },
    });
  });
});
