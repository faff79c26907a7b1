import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { Button, Card, Heading, PageContainer, PageHeader, TextArea, cx } from "@/components";
import { ColumnsIcon, CopyIcon, DocumentIcon, RowsIcon, TrashIcon } from "@/icons";
import { onMarkdownLinkClick } from "@/components/markdownLinks";
import { clipboard } from "@/platform";
import {
  clampHeight,
  heightAfterKey,
  LAYOUT_KEY,
  parseLayout,
  renderMarkdown,
  SAMPLE_MARKDOWN,
  sanitizePreview,
  type MarkdownLayout,
} from "./rules/markdown-viewer";
import { usePersistentState } from "@/state/usePersistentState";

function readLayout(): MarkdownLayout {
  try {
    return parseLayout(localStorage.getItem(LAYOUT_KEY));
  } catch {
    return parseLayout(null);
  }
}

function ResizeHandle({ label, height, onChange }: { label: string; height: number; onChange: (height: number) => void }) {
  const drag = useRef<{ y: number; height: number } | null>(null);
  const down = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { y: e.clientY, height };
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) onChange(clampHeight(drag.current.height + e.clientY - drag.current.y));
  };
  const stop = () => {
    drag.current = null;
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = heightAfterKey(height, e.key);
    if (next !== null) {
      e.preventDefault();
      onChange(next);
    }
  };
  return (
    <div
      role="separator"
      aria-orientation="horizontal"
      aria-label={label}
      aria-valuenow={height}
      tabIndex={0}
      title="Drag to resize"
      className="my-1 h-2 cursor-row-resize rounded bg-gray-500/20 hover:bg-cyan-500/40"
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={stop}
      onPointerCancel={stop}
      onKeyDown={key}
    />
  );
}

export default function MarkdownViewer() {
  const [text, setText] = usePersistentState("markdown-viewer", "text", SAMPLE_MARKDOWN, { keep: "disk" });
  const [layout, setLayout] = useState(readLayout);
  const html = useMemo(() => renderMarkdown(text), [text]);
  const preview = useMemo(() => sanitizePreview(html), [html]);

  useEffect(() => {
    try {
      localStorage.setItem(LAYOUT_KEY, JSON.stringify(layout));
    } catch {
      // A full or unavailable storage only costs the remembered layout.
    }
  }, [layout]);
  const update = (change: Partial<MarkdownLayout>) => setLayout((current) => ({ ...current, ...change }));
  const copy = async (value: string, failure: string) => {
    try {
      await clipboard.writeText(value);
    } catch (error) {
      console.error(failure, error);
    }
  };

  const editor = (
    <Card className="flex flex-col" bodyClassName="flex min-h-0 flex-1 flex-col" style={{ height: layout.editorHeight }}>
      <Heading level={3}>Markdown Input</Heading>
      <TextArea
        aria-label="Markdown Input"
        variant="code"
        resize="none"
        className="flex-1"
        placeholder="Enter your markdown here..."
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
    </Card>
  );
  const previewCard = (height: number) => (
    <Card className="flex flex-col" bodyClassName="flex min-h-0 flex-1 flex-col" style={{ height }}>
      <Heading level={3}>Live Preview</Heading>
      <div
        data-testid="markdown-preview"
        className="markdown-content flex-1 overflow-auto"
        onClick={onMarkdownLinkClick}
        onAuxClick={onMarkdownLinkClick}
        dangerouslySetInnerHTML={{ __html: preview }}
      />
    </Card>
  );
  const rows = layout.orientation === "rows";

  return (
    <PageContainer>
      <PageHeader title="Markdown Viewer" description="Edit and preview Markdown with live rendering and syntax highlighting" />
      <div className="mb-3 flex flex-wrap items-center gap-2">
        <Button variant="secondary" icon={DocumentIcon} onClick={() => setText(SAMPLE_MARKDOWN)}>
          Load Sample
        </Button>
        <Button variant="secondary" icon={TrashIcon} onClick={() => setText("")}>
          Clear
        </Button>
        <Button variant="secondary" icon={CopyIcon} onClick={() => void copy(text, "Failed to copy markdown:")}>
          Copy Markdown
        </Button>
        <Button variant="secondary" icon={CopyIcon} onClick={() => void copy(html, "Failed to copy HTML:")}>
          Copy HTML
        </Button>
        <div className="ml-auto flex gap-1" role="tablist">
          {(["columns", "rows"] as const).map((value) => (
            <Button
              key={value}
              role="tab"
              aria-selected={layout.orientation === value}
              variant={layout.orientation === value ? "primary" : "secondary"}
              size="small"
              icon={value === "columns" ? ColumnsIcon : RowsIcon}
              onClick={() => update({ orientation: value })}
            >
              {value === "columns" ? "Columns" : "Rows"}
            </Button>
          ))}
        </div>
      </div>
      {rows ? (
        <>
          {editor}
          <ResizeHandle label="Resize editor" height={layout.editorHeight} onChange={(h) => update({ editorHeight: h })} />
          <div className="mt-3">{previewCard(layout.previewHeight)}</div>
          <ResizeHandle label="Resize preview" height={layout.previewHeight} onChange={(h) => update({ previewHeight: h })} />
        </>
      ) : (
        <>
          <div className={cx("grid grid-cols-1 gap-4 lg:grid-cols-2")}>
            {editor}
            {previewCard(layout.editorHeight)}
          </div>
          <ResizeHandle label="Resize editor and preview" height={layout.editorHeight} onChange={(h) => update({ editorHeight: h })} />
        </>
      )}
    </PageContainer>
  );
}
