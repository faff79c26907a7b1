// How a saved website is framed. It must never reach the bridge: a site of another origin
// cannot touch this page, and a saved address on this page's own origin loses
// allow-same-origin, so it runs with an opaque origin instead of ours.
const SANDBOX = ["allow-same-origin", "allow-scripts", "allow-forms", "allow-popups", "allow-popups-to-escape-sandbox", "allow-presentation"];

export function sandboxFor(url: string, ownOrigin: string): string {
  // Only a web address of another origin keeps its own origin; anything unreadable, any other
  // scheme and our own origin get the stricter sandbox.
  let foreign = false;
  try {
    const target = new URL(url, ownOrigin);
    foreign = (target.protocol === "http:" || target.protocol === "https:") && target.origin !== ownOrigin;
  } catch {
    foreign = false;
  }
  return (foreign ? SANDBOX : SANDBOX.filter((token) => token !== "allow-same-origin")).join(" ");
}

// Framed third-party sites may write to the clipboard but never read it: the clipboard is where
// tokens and keys pass through.
export const FRAME_PERMISSIONS = "clipboard-write";

export const LOADING_MS = 500;
