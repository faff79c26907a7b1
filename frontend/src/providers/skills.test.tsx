import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SkillsProvider, useSkills } from "./skills";
import type { SkillsListing } from "./skillsModel";

function listing(enabled: boolean, override?: string): SkillsListing {
  return {
    skills: [
      {
        key: ":pdf",
        namespace: "",
        name: "pdf",
        displayName: "pdf",
        description: "",
        installs: [
          {
            id: "claude:user/pdf",
            rootId: "claude:user",
            agentId: "claude",
            dirName: "pdf",
            path: "/h/pdf",
            skillMdPath: "/h/pdf/SKILL.md",
            isSymlink: false,
            frontmatter: {},
            bodyPreview: "",
            files: 1,
            bytes: 1,
            treeHash: "",
            modifiedAt: "",
            enabled,
            ...(override ? { claudeOverride: override } : {}),
            diagnostics: [],
            updateAvailable: false,
          },
        ],
        agents: ["claude"],
        portable: true,
        hasDrift: false,
      },
    ],
    roots: [],
    rootDiagnostics: [],
    errors: [],
  };
}

function Probe() {
  const s = useSkills();
  const first = s.skills[0]?.installs[0];
  return (
    <div>
      <span data-testid="state">{first ? `${String(first.enabled)}:${first.claudeOverride ?? "-"}` : "none"}</span>
      <span data-testid="error">{s.error ?? ""}</span>
      <span data-testid="notice">{s.notice ?? ""}</span>
      <button onClick={() => void s.setEnabled("claude:user/pdf", false)}>disable</button>
      <button onClick={() => void s.deleteSkills(["claude:user/pdf", "claude:user/web"])}>delete</button>
    </div>
  );
}

describe("SkillsProvider", () => {
  it("switches at once, puts back the core's state when it refuses, and follows skills-changed", async () => {
    let current = listing(true);
    let refuse = true;
    const core = installFakeCore({
      skills_get_settings: () => ({ extraRoots: [], linkMode: "copy", watchEnabled: true }),
      skills_list: () => current,
      skills_set_enabled: () => {
        if (refuse) throw new Error("not-writable: settings.json is read-only");
        current = listing(false, "off");
        return current.skills[0].installs[0];
      },
      skills_delete_bulk: () => [{ installId: "claude:user/pdf" }, { installId: "claude:user/web", error: "not-found: gone" }],
    });
    render(
      <SkillsProvider>
        <Probe />
      </SkillsProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("state").textContent).toBe("true:-"));
    expect(core.calls.find((c) => c.cmd === "skills_list")?.args).toEqual({ forceReload: false });

    act(() => screen.getByText("disable").click());
    expect(screen.getByTestId("state").textContent).toBe("false:off");
    await waitFor(() => expect(screen.getByTestId("error").textContent).toBe("not-writable: settings.json is read-only"));
    expect(screen.getByTestId("state").textContent).toBe("true:-");
    expect(core.calls.filter((c) => c.cmd === "skills_list").at(-1)?.args).toEqual({ forceReload: true });
    expect(core.calls.find((c) => c.cmd === "skills_set_enabled")?.args).toEqual({ installId: "claude:user/pdf", enabled: false, claudeMode: null });

    refuse = false;
    act(() => screen.getByText("disable").click());
    await waitFor(() => expect(screen.getByTestId("error").textContent).toBe(""));
    expect(screen.getByTestId("state").textContent).toBe("false:off");

    current = listing(true, "name-only");
    await waitFor(() => expect(core.calls.some((c) => c.cmd === "event|listen")).toBe(true));
    act(() => core.emit("skills-changed", null));
    await waitFor(() => expect(screen.getByTestId("state").textContent).toBe("true:name-only"));

    act(() => screen.getByText("delete").click());
    await waitFor(() => expect(screen.getByTestId("notice").textContent).toBe("Deleted 1 of 2; not-found: gone"));
  });
});
