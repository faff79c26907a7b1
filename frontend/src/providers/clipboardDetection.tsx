// The clipboard-detection switch. Detection itself (reading the clipboard on focus and
// suggesting a tool) arrives with its own work; the switch is needed now by the settings pages,
// the export and the reset.
import { useCallback, useMemo, useState, type ReactNode } from "react";
import { readClipboardDetect, writeClipboardDetect } from "@/shell/settings/store";
import { createRequiredContext, useRequiredContext } from "./context";

export interface ClipboardDetection {
  toolId: string;
  label: string;
  content: string;
}

export interface ClipboardDetectionValue {
  detection: ClipboardDetection | null;
  dismiss: () => void;
  enabled: boolean;
  setEnabled: (enabled: boolean) => void;
}

const ClipboardDetectionContext = createRequiredContext<ClipboardDetectionValue>();

export function ClipboardDetectionProvider({ children }: { children: ReactNode }) {
  const [enabled, setEnabledState] = useState(readClipboardDetect);
  const setEnabled = useCallback((next: boolean) => {
    setEnabledState(next);
    writeClipboardDetect(next);
  }, []);
  const value = useMemo(() => ({ detection: null, dismiss: () => {}, enabled, setEnabled }), [enabled, setEnabled]);
  return <ClipboardDetectionContext.Provider value={value}>{children}</ClipboardDetectionContext.Provider>;
}

export function useClipboardDetection(): ClipboardDetectionValue {
  return useRequiredContext(ClipboardDetectionContext, "useClipboardDetection", "ClipboardDetectionProvider");
}
