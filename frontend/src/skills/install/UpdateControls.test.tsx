import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { InstalledUpdateControls, ProvenancePanel, type ProvenanceInstall, type UpdateStore } from "./UpdateControls";

function storeWith(updates: UpdateStore["updates"], fields: Partial<UpdateStore> = {}): UpdateStore {
  return {
    busy: false,
    updates,
    checkingUpdates: false,
    checkUpdates: vi.fn(async () => {}),
    updateSkill: vi.fn(async () => undefined),
    updateAll: vi.fn(async () => {}),
    ...fields,
  };
}

const info = (installId: string, changed: boolean) => ({
  installId,
  name: "pdf",
  source: "github:acme/kit/skills/pdf",
  currentSha: "aaaa",
  latestSha: "0123456789abcdef",
  changed,
});

const install: ProvenanceInstall = {
  id: "claude:user/pdf",
  path: "/h/.claude/skills/pdf",
  provenance: {
    source: "github:acme/kit/skills/pdf@main",
    ref: "main",
    treeSha: "abcdef0123456789abcdef",
    installedAt: "2026-01-01T00:00:00+00:00",
    updatedAt: "2026-01-02T00:00:00+00:00",
  },
  treeHash: "fedcba9876543210fedcba",
  modifiedAt: "2026-01-02T00:00:00+00:00",
  files: 3,
  bytes: 1536,
};

describe("update controls", () => {
  it("counts only changed records and updates all", async () => {
    const store = storeWith([info("a", true), info("b", false), info("c", true)]);
    render(<InstalledUpdateControls store={store} />);
    expect(screen.getByText("Update available (2)")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole("button", { name: "Update all" }));
    expect(store.updateAll).toHaveBeenCalled();
  });

  it("shows no update badge when nothing changed and disables the check while one runs", () => {
    render(<InstalledUpdateControls store={storeWith([info("a", false)], { checkingUpdates: true })} />);
    expect(screen.queryByText(/Update available/)).toBeNull();
    expect(screen.getByRole("button", { name: "Checking…" })).toBeDisabled();
  });

  it("shows where a GitHub install came from and updates it", async () => {
    const store = storeWith([info("claude:user/pdf", true)]);
    render(<ProvenancePanel install={install} store={store} />);
    expect(screen.getByText("github:acme/kit/skills/pdf@main")).toBeInTheDocument();
    expect(screen.getByText("abcdef012345")).toBeInTheDocument();
    expect(screen.getByText("fedcba987654")).toBeInTheDocument();
    expect(screen.getByText("1.5 KB")).toBeInTheDocument();
    expect(screen.getByText("Update available → 0123456")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole("button", { name: "Update" }));
    expect(store.updateSkill).toHaveBeenCalledWith("claude:user/pdf");
  });

  it("offers no update controls for local installs and names installs it did not make", () => {
    const { unmount } = render(
      <ProvenancePanel install={{ ...install, provenance: { ...install.provenance!, source: "local:/src/pdf" } }} store={storeWith([])} />,
    );
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    unmount();
    render(<ProvenancePanel install={{ ...install, provenance: null }} store={storeWith([])} />);
    expect(screen.getByText("Not installed by Corvexa.")).toBeInTheDocument();
    expect(screen.getByText("/h/.claude/skills/pdf")).toBeInTheDocument();
  });
});
