// The emulator and its add-ons load on first use, so pages without a terminal stay light.
import type { Terminal, ITerminalOptions } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import { openExternal } from "@/components/openExternal";
import { resizeProcess } from "./api";
import { cleanCopiedText, isMac, shouldOpenLink } from "./copyText";

export interface Emulator {
  term: Terminal;
  fit: FitAddon;
  dispose: () => void;
}

export async function createEmulator(
  element: HTMLElement,
  options: ITerminalOptions,
  keys: { newlineKey?: (data: string) => void },
): Promise<Emulator> {
  const [{ Terminal }, { FitAddon }, { WebLinksAddon }] = await Promise.all([
    import("@xterm/xterm"),
    import("@xterm/addon-fit"),
    import("@xterm/addon-web-links"),
    import("@xterm/xterm/css/xterm.css"),
  ]);
  const activate = (event: MouseEvent, uri: string) => {
    if (shouldOpenLink(uri, event)) openLink(uri);
  };
  const term = new Terminal({ ...options, linkHandler: { activate } });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon(activate));
  term.open(element);
  safeFit(fit);

  const onCopy = (event: ClipboardEvent) => {
    if (!term.hasSelection()) return;
    const start = term.getSelectionPosition()?.start;
    event.clipboardData?.setData("text/plain", cleanCopiedText(term.getSelection(), (start?.x ?? 0) > 0));
    event.preventDefault();
  };
  element.addEventListener("copy", onCopy);

  const mod = (e: KeyboardEvent) => (isMac() ? e.metaKey : e.ctrlKey);
  term.attachCustomKeyEventHandler((e) => {
    if (e.type === "keydown" && e.code === "KeyC" && e.shiftKey && mod(e) && !e.altKey && term.hasSelection()) {
      navigator.clipboard.writeText(term.getSelection()).catch((error) => console.error("Raw copy failed:", error));
      return false;
    }
    if (keys.newlineKey && e.key === "Enter" && (e.ctrlKey || e.shiftKey || e.metaKey) && !e.altKey) {
      if (e.type === "keydown") keys.newlineKey("\x1b\r");
      return false;
    }
    return true;
  });

  return {
    term,
    fit,
    dispose: () => {
      element.removeEventListener("copy", onCopy);
      term.dispose();
    },
  };
}

export function safeFit(fit: FitAddon): void {
  try {
    fit.fit();
  } catch {
    // A hidden element has no size to fit to; the next resize fits again.
  }
}

/** Fits the emulator to its element and tells the process its size (when there is one). */
export function fitAndResize(em: Emulator | null, processId: string | null): void {
  if (!em) return;
  safeFit(em.fit);
  if (processId) void resizeProcess(processId, em.term.cols, em.term.rows);
}

/** A link the user opened from the terminal: to the system, and when nothing opens it the user is told. */
export function openLink(uri: string): void {
  void openExternal(uri);
}
