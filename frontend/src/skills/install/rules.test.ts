// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  byteSizeText,
  catalogEntrySource,
  checkNotice,
  describeSource,
  filterCatalog,
  installNotice,
  installedSkillLink,
  offeredTags,
  preselectedCandidates,
  sourceWithRef,
  updateAllNotice,
  type CatalogEntry,
  type InstallPreview,
} from "./rules";
import { catalogEntry as entry } from "./testing";

describe("install rules", () => {
  it("describes each kind of source", () => {
    const rows: [Parameters<typeof describeSource>[0], string][] = [
      [{ kind: "github", owner: "acme", repo: "kit" }, "GitHub acme/kit"],
      [{ kind: "github", owner: "acme", repo: "kit", ref: "main", path: "skills/pdf" }, "GitHub acme/kit@main · skills/pdf"],
      [{ kind: "localDir", path: "/home/u/skills" }, "Local folder /home/u/skills"],
      [{ kind: "archive", path: "/tmp/pack.zip" }, "Archive /tmp/pack.zip"],
    ];
    for (const [source, text] of rows) expect(describeSource(source)).toBe(text);
  });

  it("lets a typed reference replace the recognised one for GitHub sources only", () => {
    const github = { kind: "github" as const, owner: "o", repo: "r", ref: "main" };
    expect(sourceWithRef(github, " stable ")).toEqual({ ...github, ref: "stable" });
    expect(sourceWithRef(github, "  ")).toBe(github);
    const local = { kind: "localDir" as const, path: "/x" };
    expect(sourceWithRef(local, "stable")).toBe(local);
  });

  it("pre-selects at most five candidates", () => {
    const preview = (n: number): InstallPreview => ({
      source: { kind: "localDir", path: "/x" },
      candidates: Array.from({ length: n }, (_, i) => ({ name: `s${i}`, path: `s${i}` })),
      warnings: [],
    });
    expect(preselectedCandidates(preview(5))).toEqual(["s0", "s1", "s2", "s3", "s4"]);
    expect(preselectedCandidates(preview(6))).toEqual([]);
  });

  it("opens a catalog entry with its repository path and ref", () => {
    expect(catalogEntrySource({ repo: "acme/kit", path: "skills/pdf", ref: "main" })).toBe("acme/kit/skills/pdf@main");
    expect(catalogEntrySource({ repo: "acme/kit", path: "", ref: "" })).toBe("acme/kit");
  });

  it("offers the twelve most frequent tags, ties alphabetically", () => {
    const entries = [
      entry("a", { tags: ["zoom", "web", "b1"] }),
      entry("b", { tags: ["zoom", "web"] }),
      entry("c", { tags: ["zoom", "a1", "c1", "d1", "e1", "f1", "g1", "h1", "i1", "j1", "k1"] }),
    ];
    expect(offeredTags(entries)).toEqual(["zoom", "web", "a1", "b1", "c1", "d1", "e1", "f1", "g1", "h1", "i1", "j1"]);
  });

  it("filters by any selected source, every selected tag and the search text", () => {
    const entries = [
      entry("pdf", { description: "Reads PDF files", tags: ["docs", "files"] }),
      entry("sentry", { sourceId: "openai/plugins", tags: ["docs"] }),
      entry("zoom", { sourceId: "openai/curated-cache", displayName: "Zoom SDK" }),
    ];
    const ids = (list: CatalogEntry[]) => list.map((e) => e.id);
    expect(ids(filterCatalog(entries, "", ["anthropics/skills", "openai/plugins"], []))).toEqual(["pdf", "sentry"]);
    expect(ids(filterCatalog(entries, "", [], ["docs", "files"]))).toEqual(["pdf"]);
    expect(ids(filterCatalog(entries, "FILES", [], []))).toEqual(["pdf"]);
    expect(ids(filterCatalog(entries, " sdk ", [], []))).toEqual(["zoom"]);
  });

  it("writes byte sizes", () => {
    const rows: [number, string][] = [
      [Number.NaN, "—"],
      [-1, "—"],
      [0, "0 B"],
      [1023, "1023 B"],
      [1536, "1.5 KB"],
      [100 * 1024, "100 KB"],
      [5 * 1024 ** 5, "5120 TB"],
    ];
    for (const [value, text] of rows) expect(byteSizeText(value)).toBe(text);
  });

  it("words the notices of installs, checks and bulk updates", () => {
    const ok = { candidatePath: "a", rootId: "r", ok: true };
    const bad = { candidatePath: "b", rootId: "r", ok: false, error: "exists: x" };
    expect(installNotice([ok])).toBe("Installed 1 skill.");
    expect(installNotice([ok, ok])).toBe("Installed 2 skills.");
    expect(installNotice([ok, bad, bad])).toBe("Installed 1 of 3; 2 failed.");
    const skipped = { candidatePath: "c", rootId: "r", ok: false, error: "exists: /h/.claude/skills/c already exists — skipped" };
    expect(installNotice([skipped, skipped, skipped, skipped])).toBe("Installed 0 of 4; 4 skipped.");
    expect(installNotice([ok, skipped, bad])).toBe("Installed 1 of 3; 1 skipped, 1 failed.");
    const info = (changed: boolean) => ({ installId: "i", name: "n", source: "s", currentSha: null, latestSha: null, changed });
    expect(checkNotice([info(false)])).toBe("Every installed skill is up to date.");
    expect(checkNotice([info(true), info(false)])).toBe("1 update available.");
    expect(checkNotice([info(true), info(true)])).toBe("2 updates available.");
    expect(updateAllNotice([{ installId: "a" }])).toBe("Updated 1 skill.");
    expect(updateAllNotice([])).toBe("Updated 0 skills.");
    expect(updateAllNotice([{ installId: "a", error: "e1" }, { installId: "b", error: "e2" }])).toBe(
      "Could not update any of the 2 skills: e1",
    );
    expect(updateAllNotice([{ installId: "a" }, { installId: "b", error: "e2" }])).toBe("Updated 1 of 2; e2");
  });

  it("links an installed skill to its page with its install selected", () => {
    expect(installedSkillLink({ id: "claude:user/pdf", dirName: "pdf" })).toBe("/skills/%3Apdf?install=claude%3Auser%2Fpdf");
  });
});
