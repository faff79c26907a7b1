// The document box of a data page: a text area for a text of ordinary size; a large text (see
// large-text.ts) is held outside it, shown by its size and first lines, with copy and save of the
// whole text and, on request, the text area after all. A large text reaches the page pasted,
// dropped (a text or a file) or handed over by the page's owner (a prefill, a kept value); a paste
// or drop is caught before the engine's text area takes it, since the text area's own handling of
// it is what stops the page.
//
// A page's output of that size is held the same way (OutputBox): its box is read-only, so the held
// view offers the text in the box on request instead of editing it.
//
// Auto-save: a held text is never written to local storage. Every held text is far longer than a
// page's whole entry there (PAGE_STATE_LIMIT of usePersistentState, 64 Ki characters against
// LARGE_TEXT_CHARS), so a page's kept document of that size lasts for the session only, in memory,
// and comes back held, not in the box; after a restart the page starts without it.
import { useCallback, useMemo, useState, type ClipboardEvent, type DragEvent } from "react";
import { Button, TextArea, useFileDrop } from "@/components";
import { CopyIcon, DownloadIcon, DocumentIcon } from "@/icons";
import { dialog, invoke } from "@/platform";
import { copyText } from "@/pages/copy";
import { HEAD_CHARS, HEAD_LINES, headOf, isLargeText, pastedInto, sizeText } from "./large-text";

export interface DocumentBoxProps {
  /** The text area's (and the held view's) accessible name. */
  label: string;
  value: string;
  onChange: (text: string) => void;
  rows: number;
  placeholder?: string;
  spellCheck?: boolean;
  /** The name the save dialog offers for the held text. */
  fileName: string;
  fileType: { name: string; extensions: string[] };
}

export function DocumentBox({ label, value, onChange, rows, placeholder, spellCheck, fileName, fileType }: DocumentBoxProps) {
  // The large text the user asked to edit in the box; any other large text is held outside it.
  const [inBox, setInBox] = useState<string | null>(null);
  const large = useMemo(() => isLargeText(value), [value]);
  const held = large && inBox !== value;

  const take = useCallback(
    (text: string) => {
      setInBox(null);
      onChange(text);
    },
    [onChange],
  );
  // Files dropped on the window come as paths; the core reads them.
  useFileDrop(
    useCallback(
      (paths: string[]) => {
        if (paths[0]) void invoke<string>("read_text_file", { path: paths[0] }).then(take, (error: unknown) => console.error("Failed to read the dropped file:", error));
      },
      [take],
    ),
  );

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (inBox === value && large) return;
    const box = event.currentTarget;
    const next = pastedInto(box.value, box.selectionStart, box.selectionEnd, event.clipboardData.getData("text/plain"));
    if (!isLargeText(next)) return;
    event.preventDefault();
    take(next);
  };
  // A dropped file replaces the document; a dropped large text too. A small text is the text area's.
  const onDrop = (event: DragEvent<HTMLElement>) => {
    const file = event.dataTransfer.files[0];
    if (file) {
      event.preventDefault();
      void file.text().then(take, (error: unknown) => console.error("Failed to read the dropped file:", error));
      return;
    }
    const text = event.dataTransfer.getData("text/plain");
    if (held || isLargeText(text)) {
      event.preventDefault();
      take(text);
    }
  };
  const onDragOver = (event: DragEvent<HTMLElement>) => {
    if (held || event.dataTransfer.types.includes("Files")) event.preventDefault();
  };

  if (!held) {
    return (
      <TextArea
        aria-label={label}
        variant="code"
        rows={rows}
        placeholder={placeholder}
        spellCheck={spellCheck}
        value={value}
        onChange={(event) => {
          // What is typed stays in the box, however long it grows.
          setInBox(event.target.value);
          onChange(event.target.value);
        }}
        onPaste={onPaste}
        onDrop={onDrop}
        onDragOver={onDragOver}
      />
    );
  }
  return (
    <HeldText label={label} text={value} toBox="Edit as text" onToBox={() => setInBox(value)} onDrop={onDrop} onDragOver={onDragOver} fileName={fileName} fileType={fileType} />
  );
}

export interface OutputBoxProps {
  /** The text area's (and the held view's) accessible name. */
  label: string;
  /** The whole output: a held output's size, Copy and Save… are of all of it. */
  value: string;
  rows: number;
  placeholder?: string;
  /** What the text area holds of `value`, and the note beside it when that is not all of it. */
  shownIn: (value: string) => { text: string; note: string };
  /** The note under a held output's first lines (`head`). */
  heldNote: (head: string, value: string) => string;
  /** The name the save dialog offers for the held output. */
  fileName: string;
  fileType: DocumentBoxProps["fileType"];
}

/** The read-only output box of a page: an output of ordinary size in a text area, a large one held. */
export function OutputBox({ label, value, rows, placeholder, shownIn, heldNote, fileName, fileType }: OutputBoxProps) {
  // The large output the user asked to see in the box; any other large output is held outside it.
  const [inBox, setInBox] = useState<string | null>(null);
  const large = useMemo(() => isLargeText(value), [value]);
  const held = large && inBox !== value;
  const shown = useMemo(() => (held ? null : shownIn(value)), [held, value, shownIn]);

  if (!shown) {
    return <HeldText label={label} text={value} toBox="Show as text" onToBox={() => setInBox(value)} note={heldNote} fileName={fileName} fileType={fileType} />;
  }
  return (
    <>
      <TextArea aria-label={label} variant="code" rows={rows} readOnly placeholder={placeholder} value={shown.text} />
      {shown.note ? <p className="mt-2 text-xs text-gray-500">{shown.note}</p> : null}
    </>
  );
}

function HeldText({
  label,
  text,
  toBox,
  onToBox,
  note,
  onDrop,
  onDragOver,
  fileName,
  fileType,
}: {
  label: string;
  text: string;
  /** The button that puts the text in the text area after all, and what it does. */
  toBox: string;
  onToBox: () => void;
  note?: (head: string, text: string) => string;
  onDrop?: (event: DragEvent<HTMLElement>) => void;
  onDragOver?: (event: DragEvent<HTMLElement>) => void;
  fileName: string;
  fileType: DocumentBoxProps["fileType"];
}) {
  const head = useMemo(() => headOf(text, HEAD_CHARS, HEAD_LINES).text, [text]);
  const size = useMemo(() => sizeText(text), [text]);
  const noteText = useMemo(() => note?.(head, text) ?? "", [note, head, text]);
  const [error, setError] = useState("");
  const save = async () => {
    setError("");
    try {
      const path = await dialog.save({ defaultPath: fileName, filters: [fileType] });
      if (path) await invoke("write_text_file", { path, content: text });
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };
  return (
    <div role="group" aria-label={label} data-testid="held-document" onDrop={onDrop} onDragOver={onDragOver} className="rounded-md border border-gray-300 p-3 dark:border-line">
      <p className="flex items-center gap-2 text-xs text-gray-600 dark:text-ink-mute">
        <DocumentIcon size={14} />
        <span data-testid="held-document-size">Large document: {size}</span>
      </p>
      <p className="mt-1 text-xs text-gray-500">Held outside the text box so the page keeps answering; its first lines:</p>
      <pre data-testid="held-document-head" className="mt-2 max-h-64 overflow-auto whitespace-pre rounded bg-gray-100 p-2 font-mono text-xs dark:bg-sunken">
        {head}
      </pre>
      {noteText ? <p data-testid="held-document-note" className="mt-1 text-xs text-gray-500">{noteText}</p> : null}
      <div className="mt-2 flex flex-wrap gap-2">
        <Button variant="secondary" size="small" onClick={onToBox}>
          {toBox}
        </Button>
        <Button variant="secondary" size="small" icon={CopyIcon} onClick={() => void copyText(text)}>
          Copy
        </Button>
        <Button variant="secondary" size="small" icon={DownloadIcon} onClick={() => void save()}>
          Save…
        </Button>
      </div>
      {error ? <p role="alert" className="mt-2 text-xs text-red-500">{error}</p> : null}
    </div>
  );
}
