import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SkillCatalogView, catalogDate, type CatalogResponse, type CatalogStore } from "./SkillCatalogView";
import type { CatalogEntry } from "./rules";
import { catalogEntry } from "./testing";

afterEach(() => setTransport(null));

function entry(id: string, fields: Partial<CatalogEntry> = {}): CatalogEntry {
  return catalogEntry(`anthropics/skills:${id}`, { name: id, displayName: id, repo: "acme/kit", path: `skills/${id}`, ...fields });
}

function storeWith(catalog: CatalogResponse | null, loading = false) {
  const loadCatalog = vi.fn(async () => {});
  const store: CatalogStore = {
    roots: [{ id: "claude:user", path: "/h/.claude/skills", label: "~/.claude/skills", writable: true, installTarget: true }],
    busy: false,
    error: null,
    installSkills: vi.fn(async () => []),
    catalog,
    catalogLoading: loading,
    loadCatalog,
  };
  return { store, loadCatalog };
}

describe("SkillCatalogView", () => {
  it("loads once, filters, marks installs and opens an entry's preview", async () => {
    const core = installFakeCore({
      skills_parse_install_source: () => ({ kind: "github", owner: "acme", repo: "kit", path: "skills/pdf", ref: "main" }),
      skills_preview_install: () => ({
        source: { kind: "github", owner: "acme", repo: "kit", path: "skills/pdf", ref: "main" },
        resolvedRef: { sha: "abcdef1234", refName: "main" },
        candidates: [{ name: "pdf", path: "skills/pdf" }],
        warnings: [],
      }),
    });
    const catalog: CatalogResponse = {
      entries: [
        entry("pdf", { description: "Reads PDFs", installed: ["claude:user/pdf"], license: "MIT" }),
        entry("docx", { installedByName: true, tags: ["office"] }),
      ],
      sources: [{ id: "anthropics/skills", repo: "anthropics/skills", ref: "main", sha: null, license: null }],
      generatedAt: "not a date",
      refreshedAt: null,
      fromCache: false,
    };
    const { store, loadCatalog } = storeWith(catalog);
    const user = userEvent.setup();
    render(<SkillCatalogView store={store} />);
    expect(loadCatalog).toHaveBeenCalledTimes(1);
    expect(loadCatalog).toHaveBeenCalledWith(false);
    expect(screen.getByText("Bundled index generated not a date · refreshed never")).toBeInTheDocument();
    expect(screen.getByText("2 of 2")).toBeInTheDocument();
    expect(screen.getByText("Installed")).toBeInTheDocument();
    expect(screen.getByText("Name exists")).toBeInTheDocument();
    expect(screen.getByText("No description.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "#office" }));
    expect(screen.getByText("1 of 2")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "#office" }));
    await user.type(screen.getByLabelText("Search catalog"), "zzz");
    expect(screen.getByText("Nothing matches these filters.")).toBeInTheDocument();
    await user.clear(screen.getByLabelText("Search catalog"));
    await user.click(screen.getAllByRole("button", { name: "Install to…" })[0]);
    await waitFor(() => expect(screen.getByText("SKILLS (1)")).toBeInTheDocument());
    expect(core.calls.find((call) => call.cmd === "skills_parse_install_source")?.args).toEqual({ input: "acme/kit/skills/pdf@main" });
    // The page under the install dialog is out of reach until the dialog closes.
    expect(screen.queryByRole("button", { name: "Refresh index" })).toBeNull();
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await user.click(screen.getByRole("button", { name: "Refresh index" }));
    expect(loadCatalog).toHaveBeenLastCalledWith(true);
  });

  it("shows placeholders while loading and the empty catalog", () => {
    const { store } = storeWith(null, true);
    const { unmount } = render(<SkillCatalogView store={store} />);
    expect(screen.getByText("Loading catalog…")).toBeInTheDocument();
    expect(screen.getAllByTestId("catalog-placeholder")).toHaveLength(6);
    expect(screen.getByRole("button", { name: "Refreshing…" })).toBeDisabled();
    unmount();
    render(<SkillCatalogView store={storeWith({ entries: [], sources: [], generatedAt: "", refreshedAt: null, fromCache: false }).store} />);
    expect(screen.getByText("The catalog is empty")).toBeInTheDocument();
    expect(catalogDate(null)).toBe("never");
  });
});
