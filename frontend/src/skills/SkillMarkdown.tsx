import { useMemo } from "react";
import { onMarkdownLinkClick } from "@/components/markdownLinks";
import { renderMarkdown, sanitizePreview } from "@/pages/tools/rules/markdown-viewer";

// A skill's Markdown comes from wherever the skill was installed from. It is rendered into the
// application's own document, so it goes through the Markdown viewer's sanitiser (no scripts, event
// attributes, frames or script addresses), and a click on a link never navigates this window: web
// and mail addresses go to the system's handler, anything else does nothing.
export { openableLink } from "@/components/markdownLinks";

export function SkillMarkdown({ text, testId }: { text: string; testId?: string }) {
  const html = useMemo(() => sanitizePreview(renderMarkdown(text)), [text]);
  return (
    <div
      data-testid={testId}
      className="markdown-content"
      onClick={onMarkdownLinkClick}
      onAuxClick={onMarkdownLinkClick}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
