import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Card, PageContainer, PageHeader, cx } from "@/components";
import { EditIcon, PlusIcon } from "@/icons";
import {
  clampView,
  deleteNote,
  editNote,
  isNewNoteShortcut,
  loadNotes,
  newNote,
  readViews,
  renameNote,
  saveActive,
  saveNotes,
  writeView,
  type Note,
} from "./rules/notepad";

function initialState(): { notes: Note[]; activeId: string | null; unreadable: string | null } {
  const loaded = loadNotes(localStorage);
  if (loaded.kind === "missing") {
    const first = newNote([], Date.now());
    return { notes: [first], activeId: first.id, unreadable: null };
  }
  if (loaded.kind === "unreadable") return { notes: [], activeId: null, unreadable: loaded.text };
  return { notes: loaded.notes, activeId: loaded.activeId, unreadable: null };
}

export default function Notepad() {
  const [initial] = useState(initialState);
  const [notes, setNotesState] = useState(initial.notes);
  const [activeId, setActiveId] = useState(initial.activeId);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const unreadable = useRef(initial.unreadable);
  const editor = useRef<HTMLTextAreaElement>(null);
  const restored = useRef<string | null>(null);
  const active = notes.find((n) => n.id === activeId) ?? null;

  const setNotes = useCallback((next: Note[]) => {
    setNotesState(next);
    saveNotes(localStorage, next, unreadable.current, Date.now());
    unreadable.current = null;
  }, []);
  // A missing key gets its first note written at once, as every other change of the notes is.
  useEffect(() => {
    if (initial.notes.length && localStorage.getItem("corvexa-notepad-notes") === null) saveNotes(localStorage, initial.notes, null, Date.now());
  }, [initial]);
  useEffect(() => saveActive(localStorage, activeId), [activeId]);

  const create = useCallback(() => {
    setNotesState((current) => {
      const note = newNote(current, Date.now());
      const next = [...current, note];
      saveNotes(localStorage, next, unreadable.current, Date.now());
      unreadable.current = null;
      setActiveId(note.id);
      return next;
    });
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isNewNoteShortcut(event)) return;
      event.preventDefault();
      create();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [create]);

  // Each activation restores the note's caret, selection and scroll position once.
  useEffect(() => {
    if (!active || !editor.current || restored.current === active.id) return;
    restored.current = active.id;
    const view = readViews(localStorage)[active.id];
    if (!view) return;
    const { selectionStart, selectionEnd, scrollTop } = clampView(view, active.content.length);
    editor.current.focus();
    editor.current.setSelectionRange(selectionStart, selectionEnd);
    editor.current.scrollTop = scrollTop;
  }, [active]);
  const rememberView = () => {
    const el = editor.current;
    if (el && activeId) writeView(localStorage, activeId, { selectionStart: el.selectionStart, selectionEnd: el.selectionEnd, scrollTop: el.scrollTop });
  };
  const finishRename = () => {
    if (renaming) setNotes(renameNote(notes, renaming.id, renaming.text, Date.now()));
    setRenaming(null);
  };

  return (
    <PageContainer data-testid="notepad" className="flex h-full flex-col">
      <PageHeader title="Notepad" description="Multi-tab notepad with persistent storage and keyboard shortcuts (Cmd+N / Ctrl+N)" />
      <div className="flex items-center gap-2">
        <div role="tablist" className="flex flex-1 gap-1 overflow-x-auto">
          {notes.map((note) => (
            <div key={note.id} role="tab" aria-selected={note.id === activeId} className={cx("flex shrink-0 items-center gap-1 rounded-t-md px-2 py-1 text-sm", note.id === activeId && "bg-cyan-500/15")}>
              {renaming?.id === note.id ? (
                <input
                  autoFocus
                  aria-label="Note title"
                  spellCheck={false}
                  autoCorrect="off"
                  className="w-28 bg-transparent"
                  value={renaming.text}
                  onChange={(e) => setRenaming({ id: note.id, text: e.target.value })}
                  onBlur={finishRename}
                  onKeyDown={(e) => (e.key === "Enter" ? finishRename() : e.key === "Escape" ? setRenaming(null) : undefined)}
                />
              ) : (
                <button type="button" title={note.title} className="max-w-[8rem] truncate" onClick={() => (setActiveId(note.id), (restored.current = null))} onDoubleClick={() => setRenaming({ id: note.id, text: note.title })}>
                  {note.title}
                </button>
              )}
              <button
                type="button"
                title="Delete note"
                aria-label={`Delete ${note.title}`}
                onClick={() => {
                  writeView(localStorage, note.id, null);
                  const result = deleteNote(notes, note.id, activeId);
                  setNotes(result.notes);
                  setActiveId(result.activeId);
                }}
              >
                ×
              </button>
            </div>
          ))}
        </div>
        <Button size="small" variant="secondary" icon={PlusIcon} title="New Note (Cmd+N / Ctrl+N)" onClick={create}>
          New
        </Button>
      </div>
      <Card padding="small" className="min-h-[24rem] flex-1">
        {active ? (
          <textarea
            ref={editor}
            aria-label="Note"
            className="h-full min-h-[22rem] w-full resize-none border-0 bg-transparent font-mono text-sm outline-none"
            placeholder="Start typing your note..."
            spellCheck={false}
            autoCorrect="off"
            autoCapitalize="off"
            autoComplete="off"
            value={active.content}
            onChange={(e) => setNotes(editNote(notes, active.id, e.target.value, Date.now()))}
            onSelect={rememberView}
            onKeyUp={rememberView}
            onClick={rememberView}
            onBlur={rememberView}
            onScroll={rememberView}
          />
        ) : (
          <div data-testid="notepad-empty" className="flex h-full flex-col items-center justify-center gap-2 text-gray-500">
            <EditIcon size={32} />
            <p>No notes yet</p>
            <p className="text-sm">Click "New" to create your first note</p>
          </div>
        )}
      </Card>
    </PageContainer>
  );
}
