// Rules of the Markdown viewer page: rendering, the preview's sanitiser and the stored layout.
//
// The preview is inserted into the application's own document, where a script could reach every
// command of the core; so the sanitiser is an allow-list (DOMPurify's HTML profile) that also drops
// every element able to load a document or navigate on its own: frames (a srcdoc frame inherits the
// application's origin), plugins, forms, base and meta elements, style sheets.
import DOMPurify from "dompurify";
import { Marked } from "marked";

const marked = new Marked({ breaks: true, gfm: true });

export const FORBIDDEN_TAGS = ["iframe", "frame", "frameset", "object", "embed", "base", "meta", "link", "form", "style", "script"];
export const FORBIDDEN_ATTRIBUTES = ["srcdoc", "formaction", "action", "style"];

export function renderMarkdown(text: string): string {
  try {
    return marked.parse(text, { async: false });
  } catch (error) {
    console.error("Error rendering markdown:", error);
    return "<p>Error rendering markdown</p>";
  }
}

export function sanitizePreview(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: FORBIDDEN_TAGS,
    FORBID_ATTR: FORBIDDEN_ATTRIBUTES,
  });
}

export const LAYOUT_KEY = "corvexa-markdown-viewer-layout";
export const MIN_HEIGHT = 200;
export const MAX_HEIGHT = 2000;
export const DEFAULT_HEIGHT = 600;
export const KEY_STEP = 20;

export type Orientation = "columns" | "rows";

export interface MarkdownLayout {
  orientation: Orientation;
  editorHeight: number;
  previewHeight: number;
}

export const DEFAULT_LAYOUT: MarkdownLayout = {
  orientation: "columns",
  editorHeight: DEFAULT_HEIGHT,
  previewHeight: DEFAULT_HEIGHT,
};

export function clampHeight(height: number): number {
  if (!Number.isFinite(height)) return DEFAULT_HEIGHT;
  return Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, Math.round(height)));
}

function storedHeight(value: unknown): number {
  return typeof value === "number" ? clampHeight(value) : DEFAULT_HEIGHT;
}

/** The stored record's text (null when missing); anything unreadable gives the defaults. */
export function parseLayout(raw: string | null): MarkdownLayout {
  if (raw === null) return { ...DEFAULT_LAYOUT };
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return { ...DEFAULT_LAYOUT };
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return { ...DEFAULT_LAYOUT };
  const record = value as Record<string, unknown>;
  return {
    orientation: record.orientation === "rows" ? "rows" : "columns",
    editorHeight: storedHeight(record.editorHeight),
    previewHeight: storedHeight(record.previewHeight),
  };
}

/** A key on a resize handle: Arrow Up shrinks, Arrow Down grows; other keys change nothing. */
export function heightAfterKey(height: number, key: string): number | null {
  if (key === "ArrowUp") return clampHeight(height - KEY_STEP);
  if (key === "ArrowDown") return clampHeight(height + KEY_STEP);
  return null;
}

export const SAMPLE_MARKDOWN = `# Welcome to Markdown Viewer

This is a **live** markdown editor. Features include:

- Edit markdown on the left
- See the rendered output on the right
- Syntax highlighting for \`code blocks\`
- Tables and lists

## Code Example

\`\`\`javascript
function greet() {
  console.log("Hello, World!");
}
\`\`\`

## Table Example

| Feature | Status |
|---------|--------|
| Live Preview | ✅ |
| Syntax Highlighting | ✅ |
| GitHub Flavored Markdown | ✅ |

> **Note:** This is a blockquote with *emphasis*.

Happy writing! 📝
`;
