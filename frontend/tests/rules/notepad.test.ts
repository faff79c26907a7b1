// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import {
  ACTIVE_KEY,
  CORRUPT_KEY_PREFIX,
  NOTES_KEY,
  VIEW_KEY,
  clampView,
  deleteNote,
  isNewNoteShortcut,
  loadNotes,
  newNote,
  readViews,
  renameNote,
  saveNotes,
  writeView,
  type Note,
} from "@/pages/tools/rules/notepad";

function memoryStore(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

const note = (id: string, title = `Note ${id}`): Note => ({ id, title, content: "", createdAt: 1, updatedAt: 1 });

describe("loading", () => {
  it.each([
    [{}, "missing", null],
    [{ [NOTES_KEY]: "[]" }, "notes", null],
    [{ [NOTES_KEY]: JSON.stringify([note("1"), note("2")]), [ACTIVE_KEY]: "2" }, "notes", "2"],
    [{ [NOTES_KEY]: JSON.stringify([note("1"), note("2")]), [ACTIVE_KEY]: "9" }, "notes", "1"],
    [{ [NOTES_KEY]: "{not json" }, "unreadable", null],
    [{ [NOTES_KEY]: '[{"id":1}]' }, "unreadable", null],
  ])("%j loads as %s", (entries, kind, activeId) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const loaded = loadNotes(memoryStore(entries));
    expect(loaded.kind).toBe(kind);
    if (loaded.kind === "notes") expect(loaded.activeId).toBe(activeId);
    if (kind === "unreadable") expect(error).toHaveBeenCalledWith("Failed to load notes from localStorage:", expect.anything());
    error.mockRestore();
  });

  it("keeps an unreadable notes text aside before writing the key again", () => {
    const store = memoryStore({ [NOTES_KEY]: "{broken" });
    saveNotes(store, [note("5")], "{broken", 5);
    expect(store.map.get(CORRUPT_KEY_PREFIX + "5")).toBe("{broken");
    expect(JSON.parse(store.map.get(NOTES_KEY)!)).toHaveLength(1);
    saveNotes(store, [], "{broken", 6);
    expect(store.map.has(CORRUPT_KEY_PREFIX + "6")).toBe(false);
  });
});

describe("changes", () => {
  it("gives two notes of one millisecond distinct ids and numbers titles by count", () => {
    const first = newNote([], 100);
    const second = newNote([first], 100);
    const third = newNote([first, second], 100);
    expect([first.id, second.id, third.id]).toEqual(["100", "100-1", "100-2"]);
    expect([first.title, second.title]).toEqual(["Note 1", "Note 2"]);
    expect(newNote(deleteNote([first, second], "100", "100").notes, 200).title).toBe("Note 2");
  });

  it.each([
    ["1", "1", "2"],
    ["2", "1", "1"],
    ["1", null, null],
  ])("deleting %s with %s active leaves %s active", (id, active, expected) => {
    const notes = active === null ? [note("1")] : [note("1"), note("2")];
    expect(deleteNote(notes, id, active ?? "1").activeId).toBe(expected);
  });

  it("renames an empty title to Untitled", () => {
    expect(renameNote([note("1")], "1", "", 9)[0]).toMatchObject({ title: "Untitled", updatedAt: 9 });
  });

  it("keeps other notes' views and clamps a selection past the end", () => {
    const store = memoryStore({ [VIEW_KEY]: "[1]" });
    expect(readViews(store)).toEqual({});
    writeView(store, "a", { selectionStart: 1, selectionEnd: 2, scrollTop: 0 });
    writeView(store, "b", { selectionStart: 3, selectionEnd: 40, scrollTop: 7 });
    writeView(store, "a", null);
    expect(Object.keys(readViews(store))).toEqual(["b"]);
    expect(clampView(readViews(store).b, 5)).toEqual({ selectionStart: 3, selectionEnd: 5, scrollTop: 7 });
  });

  it.each([
    [{ key: "n", ctrlKey: true, metaKey: false }, true],
    [{ key: "n", ctrlKey: false, metaKey: true }, true],
    [{ key: "N", ctrlKey: true, metaKey: false }, false],
    [{ key: "n", ctrlKey: false, metaKey: false }, false],
  ])("shortcut %j is %s", (event, expected) => {
    expect(isNewNoteShortcut(event)).toBe(expected);
  });
});
