// Where a file drag is over: the window reports positions in physical pixels, the page finds the
// element under them in CSS pixels, and an element marked with the attribute below names the
// process that files dropped there are attached to.

export const ATTACH_TARGET_ATTRIBUTE = "data-attach-target";

export interface DragPosition {
  x: number;
  y: number;
}

export function toCssPixels(position: DragPosition, ratio: number): DragPosition {
  const scale = ratio > 0 ? ratio : 1;
  return { x: position.x / scale, y: position.y / scale };
}

/** The process id of the drop target under the position, or null. */
export function attachTargetAt(position: DragPosition | null | undefined, doc: Document = document, ratio = window.devicePixelRatio): string | null {
  if (!position || !Number.isFinite(position.x) || !Number.isFinite(position.y)) return null;
  const point = toCssPixels(position, ratio);
  const element = doc.elementFromPoint(point.x, point.y);
  const target = element?.closest(`[${ATTACH_TARGET_ATTRIBUTE}]`);
  return target?.getAttribute(ATTACH_TARGET_ATTRIBUTE) || null;
}
