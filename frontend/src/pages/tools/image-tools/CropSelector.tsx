// The preview of a single image with a crop rectangle drawn and moved by the pointer, in source pixels.
import { useRef, type PointerEvent } from "react";
import type { CropRect } from "./images";
import { cropBoxStyle, cropCaption, drawnCrop, insideCrop, movedCrop, toImagePoint, type Point } from "../rules/image-resizer";

interface Gesture {
  kind: "draw" | "move";
  start: Point;
  offset: Point;
}

export function CropSelector({
  src,
  naturalWidth,
  naturalHeight,
  crop,
  onChange,
}: {
  src: string;
  naturalWidth: number;
  naturalHeight: number;
  crop: CropRect | null;
  onChange: (crop: CropRect | null) => void;
}) {
  const image = useRef<HTMLImageElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const natural = { width: naturalWidth, height: naturalHeight };

  const pointOf = (event: PointerEvent): Point => {
    const box = image.current?.getBoundingClientRect();
    if (!box) return { x: 0, y: 0 };
    return toImagePoint({ x: event.clientX - box.left, y: event.clientY - box.top }, { width: box.width, height: box.height }, natural);
  };

  const down = (event: PointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const point = pointOf(event);
    if (crop && insideCrop(point, crop)) {
      gesture.current = { kind: "move", start: point, offset: { x: point.x - crop.x, y: point.y - crop.y } };
    } else {
      gesture.current = { kind: "draw", start: point, offset: { x: 0, y: 0 } };
      onChange(null);
    }
  };
  const move = (event: PointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (!current) return;
    const point = pointOf(event);
    if (current.kind === "draw") {
      const drawn = drawnCrop(current.start, point, natural);
      if (drawn) onChange(drawn);
    } else if (crop) {
      onChange(movedCrop(crop, point, current.offset, natural));
    }
  };
  const up = () => {
    gesture.current = null;
  };

  return (
    <div>
      <div
        data-testid="crop-area"
        className="relative inline-block max-w-full cursor-crosshair touch-none select-none"
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
      >
        <img ref={image} src={src} alt="Crop preview" draggable={false} className="block max-h-96 max-w-full" />
        {crop && (
          <div
            data-testid="crop-box"
            className="pointer-events-none absolute border-2 border-cyan-400 bg-cyan-400/10"
            style={cropBoxStyle(crop, natural)}
          />
        )}
      </div>
      <p className="mt-2 text-xs text-gray-600 dark:text-ink-mute" data-testid="crop-caption">
        {cropCaption(crop)}
        {crop && (
          <>
            {" "}
            <button type="button" className="text-cyan-600 hover:underline dark:text-cyan-500" onClick={() => onChange(null)}>
              clear
            </button>
          </>
        )}
      </p>
    </div>
  );
}
