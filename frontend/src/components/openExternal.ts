import { opener } from "@/platform";

// Opens an address with the system's handler; when the opener is unavailable the page opens
// it itself, without handing the new context a way back to this one. When neither can (the desktop
// has no program for the address and the window opens no pages of its own), the user is told.
export async function openExternal(url: string): Promise<boolean> {
  try {
    await opener.openUrl(url);
    return true;
  } catch (error) {
    console.error("Could not open " + url + " via the system opener:", error);
    // "noopener" in the feature string would make open() answer null even on success, so the
    // link back is cut by hand instead. The new context then follows a no-referrer link of its own:
    // navigating it from here would hand the address of this page to the site.
    const opened = window.open("about:blank", "_blank");
    if (!opened) {
      window.alert(openFailureText(url, error));
      return false;
    }
    opened.opener = null;
    const link = opened.document.createElement("a");
    link.href = url;
    link.rel = "noopener noreferrer";
    (opened.document.body ?? opened.document.documentElement).appendChild(link);
    link.click();
    return true;
  }
}

export function openFailureText(url: string, error: unknown): string {
  return `Could not open ${url} via the system opener: ${error instanceof Error ? error.message : String(error)}`;
}
