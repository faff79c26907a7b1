// Platform tests for key labels shown in the interface.

function platformText(): string {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  return (nav?.platform || nav?.userAgent || "").toLowerCase();
}

export function isMacPlatform(): boolean {
  return platformText().includes("mac");
}

export function chordLabel(key: string, mac = isMacPlatform()): string {
  return mac ? `⌘${key}` : `Ctrl+${key}`;
}
