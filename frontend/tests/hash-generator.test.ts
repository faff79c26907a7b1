// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  addFiles,
  digestMatches,
  fileNameOf,
  hashButtonLabel,
  matchSummary,
  normaliseExpected,
  toggleAlgorithm,
  type FileItem,
} from "@/pages/tools/rules/hash-generator";

const item = (name: string, hashes?: Record<string, string>): FileItem => ({
  id: name,
  path: `/d/${name}`,
  name,
  status: hashes ? "done" : "pending",
  ...(hashes ? { result: { hashes, bytes: 1 } } : {}),
});

describe("hash generator rules", () => {
  it.each([
    ["abc", "  ABC \n", true],
    ["abc", "abc", true],
    ["abc", "abd", false],
    ["", "", false],
    ["abc", "   ", false],
  ])("digest %s against %j", (digest, expected, matches) => {
    expect(digestMatches(digest, expected)).toBe(matches);
  });

  it("normalises and names", () => {
    expect(normaliseExpected("  AbC ")).toBe("abc");
    expect(fileNameOf("/a/b/c.txt")).toBe("c.txt");
    expect(fileNameOf("C:\\x\\y.bin")).toBe("y.bin");
    expect(hashButtonLabel(1)).toBe("Hash 1 file");
    expect(hashButtonLabel(3)).toBe("Hash 3 files");
  });

  it("toggles in the order of switching on", () => {
    expect(toggleAlgorithm(["md5", "sha1"], "md5")).toEqual(["sha1"]);
    expect(toggleAlgorithm(["sha1"], "md5")).toEqual(["sha1", "md5"]);
  });

  it("lists a path once", () => {
    let n = 0;
    const list = addFiles([], ["/a/x", "/a/x", "/b/y"], () => `id${n++}`);
    expect(list.map((i) => [i.id, i.name, i.status])).toEqual([["id0", "x", "pending"], ["id1", "y", "pending"]]);
    expect(addFiles(list, ["/a/x"], () => "again")).toHaveLength(2);
  });

  it.each([
    ["first matching file", [item("a", { md5: "11" }), item("b", { sha1: "22" }), item("c", { md5: "22" })], "22", false, { kind: "match", name: "b" }],
    ["no match after a run", [item("a", { md5: "11" })], "22", false, { kind: "none" }],
    ["nothing while running", [item("a", { md5: "11" })], "22", true, { kind: "hidden" }],
    ["nothing without an expected value", [item("a", { md5: "11" })], " ", false, { kind: "hidden" }],
    ["nothing before any result", [item("a")], "22", false, { kind: "hidden" }],
  ])("summary: %s", (_name, items, expected, running, summary) => {
    expect(matchSummary(items, expected, running)).toEqual(summary);
  });
});
