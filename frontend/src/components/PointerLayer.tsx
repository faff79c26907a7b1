// A layer placed at a point of the window (a right-click menu at the pointer, a row's menu under its
// button), drawn in a layer of the window's own: a portal at the document's end. Rendered where it
// is opened, a `position: fixed` box is placed against the nearest ancestor with a transform (the
// sidebar's sections have one) instead of the window, and clipped by an ancestor's overflow; at the
// document's end neither can happen, and it is drawn above the page and its dialogs.
import { useLayoutEffect, useRef, useState, type CSSProperties, type HTMLAttributes, type ReactNode } from "react";
import { createPortal } from "react-dom";

export const POINTER_LAYER_Z = 1000;

export interface LayerSize {
  width: number;
  height: number;
}

export interface PointerLayerProps extends Omit<HTMLAttributes<HTMLDivElement>, "style"> {
  /** Where the layer's top left corner goes, given its drawn size (0 × 0 before it was measured). */
  place: (size: LayerSize) => { left: number; top: number };
  style?: CSSProperties;
  children?: ReactNode;
}

export function PointerLayer({ place, style, children, ...rest }: PointerLayerProps) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<LayerSize>({ width: 0, height: 0 });
  // Measured before the first paint, so the layer is never seen at its unmeasured place.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measured = { width: element.offsetWidth, height: element.offsetHeight };
    setSize((current) => (current.width === measured.width && current.height === measured.height ? current : measured));
  });
  const { left, top } = place(size);
  return createPortal(
    <div ref={box} {...rest} style={{ ...style, position: "fixed", left, top, zIndex: POINTER_LAYER_Z }}>
      {children}
    </div>,
    document.body,
  );
}
