// The icon generator's set list and its selection rules.
export const ICON_SETS = [
  { id: "favicon", label: "Favicon", detail: "favicon.ico + PNGs + apple-touch-icon" },
  { id: "pwa", label: "PWA", detail: "192/512 + manifest snippet" },
  { id: "macos", label: "macOS", detail: "icon.icns" },
  { id: "windows", label: "Windows", detail: "icon.ico (16–256)" },
  { id: "ios", label: "iOS", detail: "AppIcon set incl. 1024 marketing" },
  { id: "android", label: "Android", detail: "mipmap densities + Play Store 512" },
  { id: "desktop", label: "Desktop app", detail: "the complete icons folder of a desktop web-view app project" },
];

const DESKTOP_SET = ICON_SETS.find((set) => set.id === "desktop")!;

// The page header names the framework set by its label.
export const ICON_PAGE_DESCRIPTION = `One 1024×1024 image in — every platform icon set out, including a full ${DESKTOP_SET.label} icons folder`;

export function toggleSet(selected: string[], id: string): string[] {
  return selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
}

export function generateLabel(count: number): string {
  return `Generate ${count} ${count === 1 ? "set" : "sets"}`;
}
