import type { MouseEvent } from "react";
import { openExternal } from "./openExternal";

// Rendered Markdown lives in the application's own document, so a click on one of its links never
// navigates this window: web and mail addresses go to the system's handler, anything else (a
// relative link, an address of the application itself) does nothing.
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

export function onMarkdownLinkClick(event: MouseEvent<HTMLElement>) {
  const anchor = (event.target as Element).closest?.("a");
  if (!anchor) return;
  event.preventDefault();
  event.stopPropagation();
  const target = openableLink(anchor.getAttribute("href"));
  if (target) void openExternal(target);
}
