// Clipboard writes of the tool pages. A refused write is only logged: the pages have nothing better
// to offer than the text still on screen.
import { useCallback, useEffect, useRef, useState } from "react";
import { clipboard } from "@/platform";

export async function copyText(text: string): Promise<boolean> {
  try {
    await clipboard.writeText(text);
    return true;
  } catch (error) {
    console.error("Failed to copy to clipboard:", error);
    return false;
  }
}

export const COPIED_FLASH_MS = 1200;

/** Which copy button was used last, cleared again after a moment so its "Copied" label goes back. */
export function useCopyFlash<K = string>(): [K | null, (key: K, text: string) => void] {
  const [flashed, setFlashed] = useState<K | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback((key: K, text: string) => {
    void copyText(text).then((ok) => {
      if (!ok) return;
      setFlashed(key);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setFlashed(null), COPIED_FLASH_MS);
    });
  }, []);
  return [flashed, copy];
}
