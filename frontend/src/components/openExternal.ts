import { opener } from "@/platform";

// Opens an address with the system's handler; when the opener is unavailable the page opens
// it itself, without handing the new context a way back to this one.
export async function openExternal(url: string): Promise<boolean> {
  try {
    await opener.openUrl(url);
    return true;
  } catch (error) {
    console.error("Could not open " + url + " via the system opener:", error);
    // "noopener" in the feature string would make open() answer null even on success, so the
    // link back is cut by hand instead.
    const opened = window.open("about:blank", "_blank");
    if (!opened) return false;
    opened.opener = null;
    opened.location.href = url;
    return true;
  }
}
