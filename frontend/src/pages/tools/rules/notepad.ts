// The notepad's stored notes, their views and the changes the page makes to them. Storage is
// passed in (the web view's local storage in the page, a map in tests).
export interface Note {
  id: string;
  title: string;
  content: string;
  createdAt: number;
  updatedAt: number;
}

export interface NoteView {
  selectionStart: number;
  selectionEnd: number;
  scrollTop: number;
}

export const NOTES_KEY = "corvexa-notepad-notes";
export const ACTIVE_KEY = "corvexa-notepad-active";
export const VIEW_KEY = "corvexa-notepad-view";
/** Where an unreadable notes text is kept before the key is written again. */
export const CORRUPT_KEY_PREFIX = "corvexa-notepad-notes-corrupt-";

export type KeyValueStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export type LoadedNotes = { kind: "missing" } | { kind: "notes"; notes: Note[]; activeId: string | null } | { kind: "unreadable"; text: string };

function isNote(value: unknown): value is Note {
  const note = value as Note;
  return (
    typeof note === "object" &&
    note !== null &&
    typeof note.id === "string" &&
    typeof note.title === "string" &&
    typeof note.content === "string" &&
    typeof note.createdAt === "number" &&
    typeof note.updatedAt === "number"
  );
}

export function loadNotes(store: KeyValueStore): LoadedNotes {
  const text = store.getItem(NOTES_KEY);
  if (text === null) return { kind: "missing" };
  try {
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed) || !parsed.every(isNote)) throw new Error("the notes are not an array of notes");
    const stored = store.getItem(ACTIVE_KEY);
    const activeId = parsed.some((note) => note.id === stored) ? stored : (parsed[0]?.id ?? null);
    return { kind: "notes", notes: parsed, activeId };
  } catch (error) {
    console.error("Failed to load notes from localStorage:", error);
    return { kind: "unreadable", text };
  }
}

/**
 * Writes the notes. An unreadable text that is still under the key is first copied aside, so
 * that the first change after a corruption does not silently destroy what was there.
 */
export function saveNotes(store: KeyValueStore, notes: readonly Note[], unreadable: string | null, now: number): void {
  if (unreadable !== null && store.getItem(NOTES_KEY) === unreadable) store.setItem(CORRUPT_KEY_PREFIX + now, unreadable);
  store.setItem(NOTES_KEY, JSON.stringify(notes));
}

export function saveActive(store: KeyValueStore, activeId: string | null): void {
  try {
    if (activeId === null) store.removeItem(ACTIVE_KEY);
    else store.setItem(ACTIVE_KEY, activeId);
  } catch {
    // The active tab is a convenience; a full or refused storage must not break editing.
  }
}

export function readViews(store: KeyValueStore): Record<string, NoteView> {
  try {
    const parsed: unknown = JSON.parse(store.getItem(VIEW_KEY) ?? "null");
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, NoteView>) : {};
  } catch {
    return {};
  }
}

export function writeView(store: KeyValueStore, id: string, view: NoteView | null): void {
  const views = readViews(store);
  if (view) views[id] = view;
  else delete views[id];
  try {
    store.setItem(VIEW_KEY, JSON.stringify(views));
  } catch {
    // As with the active tab: losing the caret position is better than failing the edit.
  }
}

export function clampView(view: NoteView, length: number): NoteView {
  const clamp = (n: number) => Math.min(length, Math.max(0, n));
  return { selectionStart: clamp(view.selectionStart), selectionEnd: clamp(view.selectionEnd), scrollTop: view.scrollTop };
}

/**
 * A new note; its id is its creation time, made unique by a suffix when a note created in the same
 * millisecond already holds it (deleting one of two notes with one id would delete both).
 */
export function newNote(notes: readonly Note[], now: number): Note {
  const taken = new Set(notes.map((note) => note.id));
  let id = String(now);
  for (let n = 1; taken.has(id); n++) id = `${now}-${n}`;
  return { id, title: `Note ${notes.length + 1}`, content: "", createdAt: now, updatedAt: now };
}

export function editNote(notes: readonly Note[], id: string, content: string, now: number): Note[] {
  return notes.map((note) => (note.id === id ? { ...note, content, updatedAt: now } : note));
}

export function renameNote(notes: readonly Note[], id: string, title: string, now: number): Note[] {
  return notes.map((note) => (note.id === id ? { ...note, title: title === "" ? "Untitled" : title, updatedAt: now } : note));
}

export function deleteNote(notes: readonly Note[], id: string, activeId: string | null): { notes: Note[]; activeId: string | null } {
  const rest = notes.filter((note) => note.id !== id);
  return { notes: rest, activeId: activeId === id ? (rest[0]?.id ?? null) : activeId };
}

/** Ctrl+N or Cmd+N without Shift (Ctrl+Shift+N reports "N" and is left to others). */
export function isNewNoteShortcut(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">): boolean {
  return event.key === "n" && (event.ctrlKey || event.metaKey);
}
