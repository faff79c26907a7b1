// The sidebar's persisted layout and the width rules of collapsing and dragging.

export const COLLAPSED_KEY = "sidebar-collapsed";
export const WIDTH_KEY = "sidebar-width";
export const COLLAPSED_SECTIONS_KEY = "sidebar-collapsed-sections";

export const COLLAPSED_WIDTH = 80;
export const DEFAULT_WIDTH = 256;
export const MIN_EXPANDED_WIDTH = 176;
export const MAX_DRAG_WIDTH = 420;
export const COLLAPSE_BELOW = 128;

function readJson(key: string): unknown {
  try {
    const text = window.localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Layout that cannot be stored still holds for this session.
  }
}

export function readCollapsed(): boolean {
  const value = readJson(COLLAPSED_KEY);
  return typeof value === "boolean" ? value : false;
}

// No upper bound on read: a width stored by a wider drag limit stays as it was.
export function readWidth(): number {
  const value = readJson(WIDTH_KEY);
  return typeof value === "number" && Number.isFinite(value) ? Math.max(value, MIN_EXPANDED_WIDTH) : DEFAULT_WIDTH;
}

export function readCollapsedSections(): string[] {
  const value = readJson(COLLAPSED_SECTIONS_KEY);
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];
}

export interface SidebarSize {
  collapsed: boolean;
  width: number;
}

export interface DragState extends SidebarSize {
  dragWidth: number;
}

export function startDrag(size: SidebarSize): DragState {
  return { ...size, dragWidth: size.collapsed ? COLLAPSED_WIDTH : size.width };
}

// One pointer move during a drag. The width only follows while the sidebar is expanded, so a
// drag that ends collapsed keeps the last expanded width it passed.
export function dragTo(state: DragState, pointerX: number): DragState {
  const w = Math.min(MAX_DRAG_WIDTH, Math.max(COLLAPSED_WIDTH, pointerX));
  const collapsed = w < COLLAPSE_BELOW;
  return { dragWidth: w, collapsed, width: collapsed ? state.width : Math.max(w, MIN_EXPANDED_WIDTH) };
}

export function renderedWidth(size: SidebarSize, dragWidth: number | null): number {
  if (dragWidth !== null) return dragWidth;
  return size.collapsed ? COLLAPSED_WIDTH : size.width;
}

export function toggleSection(sections: readonly string[], label: string): string[] {
  return sections.includes(label) ? sections.filter((entry) => entry !== label) : [...sections, label];
}
