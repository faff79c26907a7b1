import { useMemo, type MouseEvent } from "react";
import { openExternal } from "@/components";
import { renderMarkdown, sanitizePreview } from "@/pages/tools/rules/markdown-viewer";

// A skill's Markdown comes from wherever the skill was installed from. It is rendered into the
// application's own document, so it goes through the Markdown viewer's sanitiser (no scripts, event
// attributes, frames or script addresses), and a click on a link never navigates this window: web
// and mail addresses go to the system's handler, anything else does nothing.
export function openableLink(href: string | null): string | null {
  if (!href) return null;
  try {
    const url = new URL(href, "https://invalid.invalid/");
    if (url.origin === "https://invalid.invalid") return null;
    return ["http:", "https:", "mailto:"].includes(url.protocol) ? url.toString() : null;
  } catch {
    return null;
  }
}

function onLinkClick(event: MouseEvent<HTMLDivElement>) {
  const anchor = (event.target as Element).closest?.("a");
  if (!anchor) return;
  event.preventDefault();
  event.stopPropagation();
  const target = openableLink(anchor.getAttribute("href"));
  if (target) void openExternal(target);
}

export function SkillMarkdown({ text, testId }: { text: string; testId?: string }) {
  const html = useMemo(() => sanitizePreview(renderMarkdown(text)), [text]);
  return (
    <div
      data-testid={testId}
      className="markdown-content"
      onClick={onLinkClick}
      onAuxClick={onLinkClick}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
