// The shell's few calls into the core and the framework, in one place so that pages and
// tests see plain functions. Everything goes through the platform module.
import { app, clipboard, invoke, opener } from "@/platform";

export { invoke };

// Settings pushes go to commands whose owners may not have landed them yet (or a host that
// leaves them out); "not found" is expected then and not worth a console line.
export function isMissingCommand(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return /^Command \S+ not found$/.test(text);
}

export async function setWindowTheme(theme: "light" | "dark" | null): Promise<void> {
  try {
    await app.setTheme(theme);
  } catch {
    // The window frame keeps its current look; the page itself is already themed.
  }
}

export const writeClipboardText = (text: string) => clipboard.writeText(text);
export const openUrl = (url: string) => opener.openUrl(url);
export const getAppName = () => app.getName();
export const getAppVersion = () => app.getVersion();
