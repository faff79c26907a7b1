import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SkillsProvider } from "@/providers/skills";
import type { SkillInstall, SkillsListing } from "@/providers/skillsModel";
import { fixtureInstall, fixtureRoot } from "@/providers/testing/skillFixtures";
import SkillsListPage from "./SkillsListPage";

const root = fixtureRoot;
const install = (rootId: string, dirName: string, over: Partial<SkillInstall> = {}) =>
  fixtureInstall(rootId, dirName, { files: 2, bytes: 1536, ...over });

const LISTING: SkillsListing = {
  skills: [
    { key: ":pdf", namespace: "", name: "pdf", displayName: "pdf", description: "Reads PDFs", installs: [install("claude:user", "pdf")], agents: ["claude"], portable: true, hasDrift: false },
    {
      key: "docs:guide",
      namespace: "docs",
      name: "guide",
      displayName: "guide",
      description: "",
      installs: [install("claude:plugin:docs:user", "guide", { enabled: false })],
      agents: ["claude"],
      portable: false,
      hasDrift: false,
    },
  ],
  roots: [root("claude:user"), root("claude:plugin:docs:user", { kind: "plugin", writable: false, enableMechanism: "none", namespace: "docs" })],
  rootDiagnostics: [],
  errors: [],
};

describe("SkillsListPage", () => {
  it("shows cards with tags and switches, and counts what a bulk delete skips", async () => {
    const core = installFakeCore({
      skills_get_settings: () => ({}),
      skills_list: () => LISTING,
      "dialog|message": () => "Cancel",
    });
    render(
      <MemoryRouter initialEntries={["/skills"]}>
        <SkillsProvider>
          <SkillsListPage />
        </SkillsProvider>
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getAllByTestId("skill-card")).toHaveLength(2));
    const [guide, pdf] = screen.getAllByTestId("skill-card");
    expect(pdf.textContent).toContain("2 files · 1.5 KB");
    expect(guide.textContent).toContain("No description.");
    expect([...guide.querySelectorAll('[data-testid="skill-tags"] span')].map((t) => t.textContent)).toEqual(["Claude-only", "plugin", "read-only"]);
    expect(screen.getByTestId("agent-badge-claude").title).toBe("Managed by plugin — use /plugin");
    expect(pdf.querySelector('[role="switch"]')?.getAttribute("aria-checked")).toBe("true");

    act(() => fireEvent.click(screen.getByLabelText("Select pdf")));
    act(() => fireEvent.click(screen.getByLabelText("Select guide")));
    expect(screen.getByTestId("selection-bar").textContent).toContain("2 selected");
    const del = screen.getByRole("button", { name: "Delete" });
    expect(del.title).toBe("1 read-only skill will be skipped");
    act(() => fireEvent.click(del));
    await waitFor(() => expect(core.calls.some((c) => c.cmd === "dialog|message")).toBe(true));
    expect(core.calls.find((c) => c.cmd === "dialog|message")?.args).toMatchObject({
      message: "Move 1 skill install to the trash? 1 read-only skill will be skipped.",
      title: "Delete skills",
    });
    expect(core.commands()).not.toContain("skills_delete_bulk");

    act(() => fireEvent.change(screen.getByLabelText("Search skills"), { target: { value: "nothing-like-this" } }));
    expect(screen.getByText("Nothing matches these filters.")).toBeTruthy();
  });
});
