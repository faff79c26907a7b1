// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { FileEntry, SkillFrontmatter } from "@/providers/skillsModel";
import { descriptionCounter, formFromFrontmatter, otherKeys, saveChanges, type EditorForm } from "./editorForm";
import { buildTree, canRenameOrDelete, currentFolder, joinPath } from "./fileTree";
import { openableLink } from "./SkillMarkdown";

const FM: SkillFrontmatter = {
  name: "pdf",
  description: "Reads PDFs",
  license: "MIT",
  allowedTools: ["Read", "Bash"],
  metadata: { owner: "docs" },
  claude: { when_to_use: "always", "user-invocable": true, effort: "huge", hooks: { a: 1 } },
  unknown: { colour: "blue" },
};

describe("editor changes", () => {
  const initial = formFromFrontmatter(FM);
  it.each<[string, (f: EditorForm) => EditorForm, string[], unknown[]]>([
    ["nothing changed", (f) => f, [], []],
    ["blanks around an unchanged name", (f) => ({ ...f, name: "  pdf " }), [], []],
    ["description only", (f) => ({ ...f, description: "New" }), [], [{ op: "set", key: "description", value: "New" }]],
    ["cleared license", (f) => ({ ...f, license: "" }), [], [{ op: "remove", key: "license" }]],
    ["tools: comma only is the same list", (f) => ({ ...f, allowedTools: "Read,Bash" }), [], []],
    ["tools: blank only is one tool", (f) => ({ ...f, allowedTools: "Read Bash" }), [], [{ op: "set", key: "allowed-tools", value: ["Read Bash"] }]],
    [
      "metadata: the later row wins and an empty key is ignored",
      (f) => ({ ...f, metadata: [{ key: "owner", value: "a" }, { key: " ", value: "z" }, { key: "owner", value: "b" }] }),
      [],
      [{ op: "set", key: "metadata", value: { owner: "b" } }],
    ],
    ["metadata emptied", (f) => ({ ...f, metadata: [] }), [], [{ op: "remove", key: "metadata" }]],
    ["user-invocable off", (f) => ({ ...f, userInvocable: false }), [], [{ op: "set", key: "user-invocable", value: false }]],
    ["an other key removed", (f) => f, ["hooks"], [{ op: "remove", key: "hooks" }]],
    [
      "order follows the key list",
      (f) => ({ ...f, paths: "src/**\n", model: "opus", name: "pdf2" }),
      [],
      [
        { op: "set", key: "name", value: "pdf2" },
        { op: "set", key: "model", value: "opus" },
        { op: "set", key: "paths", value: ["src/**"] },
      ],
    ],
  ])("%s", (_name, edit, removed, expected) => {
    expect(saveChanges(initial, edit(initial), removed)).toEqual(expected);
  });

  // Keys that name parts of an object's prototype chain are metadata keys like any other: each is
  // sent, and comes back from the summary the core answers (JSON text, read as the page reads it).
  it.each(["__proto__", "constructor", "toString", "hasOwnProperty"])("metadata key %s is kept through a save and a read", (key) => {
    const typed = { ...initial, metadata: [...initial.metadata, { key, value: "x" }] };
    const changes = saveChanges(initial, typed, []);
    expect(changes).toHaveLength(1);
    const sent = JSON.parse(JSON.stringify({ changes }));
    expect(Object.entries(sent.changes[0].value)).toEqual([
      ["owner", "docs"],
      [key, "x"],
    ]);
    expect(sent.changes[0]).toMatchObject({ op: "set", key: "metadata" });
    // What the core reads back: the same mapping in the summary of the file.
    const summary: SkillFrontmatter = JSON.parse(`{"metadata": {"owner": "docs", ${JSON.stringify(key)}: "x"}}`);
    const read = formFromFrontmatter(summary);
    expect(read.metadata).toEqual([
      { key: "owner", value: "docs" },
      { key, value: "x" },
    ]);
    expect(saveChanges(read, read, [])).toEqual([]);
    // Taking the row out again is a change of its own.
    expect(saveChanges(read, { ...read, metadata: [{ key: "owner", value: "docs" }] }, [])).toEqual([
      { op: "set", key: "metadata", value: { owner: "docs" } },
    ]);
  });

  it("reads the form from the summary", () => {
    expect(initial).toMatchObject({ allowedTools: "Read, Bash", whenToUse: "always", userInvocable: true, disableModelInvocation: false, effort: "" });
    expect(formFromFrontmatter({}).userInvocable).toBe(true);
    expect(otherKeys(FM).map((o) => o.key)).toEqual(["hooks", "colour"]);
  });

  it("switching user-invocable off and on again sends nothing", () => {
    const g = formFromFrontmatter({});
    expect(saveChanges(g, { ...g, userInvocable: false }, [])).toEqual([{ op: "set", key: "user-invocable", value: false }]);
    expect(saveChanges(g, { ...g, userInvocable: true }, [])).toEqual([]);
  });

  it.each([
    [1024, 512, false],
    [1025, 0, true],
    [1000, 537, true],
  ])("counter %i + %i", (d, w, over) => {
    const form = { ...formFromFrontmatter({}), description: "d".repeat(d), whenToUse: "w".repeat(w) };
    expect(descriptionCounter(form)).toEqual({ text: `${d}/1024 · with when_to_use ${d + w}/1536`, over });
  });

  it("counts characters, not UTF-16 units: 1024 emoji are within the limit", () => {
    const form = { ...formFromFrontmatter({}), description: "🚀".repeat(1024), whenToUse: "é🚀" };
    expect(descriptionCounter(form)).toEqual({ text: "1024/1024 · with when_to_use 1026/1536", over: false });
  });
});

describe("file tree", () => {
  const entry = (relPath: string, over: Partial<FileEntry> = {}): FileEntry => ({ relPath, bytes: 1, isDir: false, isText: true, isSymlink: false, ...over });
  const entries = [entry("b.md"), entry("SKILL.md"), entry("refs", { isDir: true, bytes: 0 }), entry("refs/a.md"), entry("z/deep.txt"), entry("link", { isSymlink: true, isText: false })];

  it("puts folders first, then names in locale order, creating missing parents", () => {
    const tree = buildTree(entries);
    const shape = (nodes: ReturnType<typeof buildTree>): unknown => nodes.map((n) => (n.isDir ? { [n.name]: shape(n.children) } : n.name));
    expect(shape(tree)).toEqual([{ refs: ["a.md"] }, { z: ["deep.txt"] }, "b.md", "link", "SKILL.md"]);
  });

  it.each<[string | null, string]>([
    [null, ""],
    ["refs", "refs"],
    ["refs/a.md", "refs"],
    ["b.md", ""],
  ])("new items with %s selected go to %j", (selected, folder) => {
    expect(currentFolder(selected, entries)).toBe(folder);
    expect(joinPath(currentFolder(selected, entries), "notes.md")).toBe(folder ? `${folder}/notes.md` : "notes.md");
  });

  it.each<[string | null, boolean, boolean]>([
    ["SKILL.md", false, false],
    ["refs/SKILL.md", false, true],
    ["link", false, false],
    ["b.md", true, false],
    [null, false, false],
    ["b.md", false, true],
  ])("rename/delete of %s (read-only %s) allowed: %s", (selected, readOnly, allowed) => {
    expect(canRenameOrDelete(selected, entries, readOnly)).toBe(allowed);
  });
});

describe("links in rendered skills", () => {
  it.each<[string | null, string | null]>([
    ["https://example.org/a?b=1", "https://example.org/a?b=1"],
    ["http://example.org", "http://example.org/"],
    ["mailto:a@example.org", "mailto:a@example.org"],
    ["javascript:alert(1)", null],
    [" JavaScript:alert(1)", null],
    ["data:text/html,<script>1</script>", null],
    ["file:///etc/passwd", null],
    ["/skills/%3Aother", null],
    ["#section", null],
    [null, null],
  ])("%j opens %j", (href, opened) => {
    expect(openableLink(href)).toBe(opened);
  });
});
