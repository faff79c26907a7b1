// Reads the clipboard whenever the main window gains focus and offers the tool that fits what
// was copied. The last text read is remembered for the provider's life, so a dismissed offer
// stays dismissed until something different is copied.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { clipboard } from "@/platform";
import { detectClipboardContent, type ClipboardDetection } from "./clipboardDetect";
import { readClipboardDetect, writeClipboardDetect } from "@/state/settings";
import { createRequiredContext, useRequiredContext } from "./context";

export type { ClipboardDetection };

export interface ClipboardDetectionValue {
  detection: ClipboardDetection | null;
  dismiss: () => void;
  setPrefill: (toolId: string, text: string) => void;
  consumePrefill: (toolId: string) => string | undefined;
  enabled: boolean;
  setEnabled: (enabled: boolean) => void;
}

const ClipboardDetectionContext = createRequiredContext<ClipboardDetectionValue>();

export function ClipboardDetectionProvider({
  children,
  readText = clipboard.readText,
}: {
  children: ReactNode;
  readText?: () => Promise<string | null>;
}) {
  const [enabled, setEnabledState] = useState(readClipboardDetect);
  const [detection, setDetection] = useState<ClipboardDetection | null>(null);
  const lastText = useRef("");
  const prefill = useRef<{ toolId: string; text: string } | null>(null);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  useEffect(() => {
    if (!enabled) return;
    const read = async () => {
      let text: unknown;
      try {
        text = await readText();
      } catch {
        return;
      }
      if (typeof text !== "string" || text === lastText.current || !enabledRef.current) return;
      lastText.current = text;
      setDetection(detectClipboardContent(text));
    };
    void read();
    window.addEventListener("focus", read);
    return () => window.removeEventListener("focus", read);
  }, [enabled, readText]);

  const setEnabled = useCallback((next: boolean) => {
    setEnabledState(next);
    if (!next) setDetection(null);
    writeClipboardDetect(next);
  }, []);
  const dismiss = useCallback(() => setDetection(null), []);
  const setPrefill = useCallback((toolId: string, text: string) => {
    prefill.current = { toolId, text };
  }, []);
  const consumePrefill = useCallback((toolId: string) => {
    const pending = prefill.current;
    if (!pending || pending.toolId !== toolId) return undefined;
    prefill.current = null;
    return pending.text;
  }, []);
  const value = useMemo(
    () => ({ detection, dismiss, setPrefill, consumePrefill, enabled, setEnabled }),
    [detection, dismiss, setPrefill, consumePrefill, enabled, setEnabled],
  );
  return <ClipboardDetectionContext.Provider value={value}>{children}</ClipboardDetectionContext.Provider>;
}

export function useClipboardDetection(): ClipboardDetectionValue {
  return useRequiredContext(ClipboardDetectionContext, "useClipboardDetection", "ClipboardDetectionProvider");
}

// A tool page's one-shot hand-over: taken at the first render and kept for that page instance.
export function usePrefill(toolId: string): string | undefined {
  const { consumePrefill } = useClipboardDetection();
  const [text] = useState(() => consumePrefill(toolId));
  return text;
}
