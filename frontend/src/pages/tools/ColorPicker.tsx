import { useEffect, useRef, useState } from "react";
import { Button, Card, GridLayout, PageContainer, PageHeader } from "@/components";
import { CopyIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { COMMON_COLOURS, INITIAL_COLOUR, PALETTES, SHADES, copyTextOf, notations, parseColour, pickAt, type ColourField, type Rgb } from "./rules/color-picker";
import { usePersistentState } from "@/state/usePersistentState";

const FIELDS: [ColourField, string, string, string][] = [
  ["hex", "HEX:", "#FFFFFF", "Copy HEX"],
  ["rgb", "RGB:", "255, 255, 255", "Copy RGB"],
  ["hsl", "HSL:", "0, 0%, 100%", "Copy HSL"],
  ["oklch", "OKLCH:", "0.83 0.0018 325.59", "Copy OKLCH"],
];
const FIELD_WIDTH = 300;
const FIELD_HEIGHT = 200;

function hexToRgb(hex: string): Rgb {
  return parseColour("hex", hex)!;
}

function PickingField({ onPick }: { onPick: (colour: Rgb) => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const context = canvas.current?.getContext("2d");
    if (!context) return;
    for (let x = 0; x < FIELD_WIDTH; x++)
      for (let y = 0; y < FIELD_HEIGHT; y++) {
        context.fillStyle = `hsl(${(x / FIELD_WIDTH) * 360}, 100%, ${100 - (y / FIELD_HEIGHT) * 100}%)`;
        context.fillRect(x, y, 1, 1);
      }
  }, []);
  return (
    <canvas
      ref={canvas}
      data-testid="colour-field"
      width={FIELD_WIDTH}
      height={FIELD_HEIGHT}
      className="h-48 w-full cursor-crosshair rounded-md"
      onClick={(e) => {
        const box = e.currentTarget.getBoundingClientRect();
        onPick(pickAt(e.clientX - box.left, e.clientY - box.top, box.width, box.height));
      }}
    />
  );
}

export default function ColorPicker() {
  const [colour, setColourState] = usePersistentState("color-picker", "colour", INITIAL_COLOUR, { keep: "disk" });
  const [texts, setTexts] = useState(() => notations(colour));
  const setColour = (next: Rgb) => {
    setColourState(next);
    setTexts(notations(next));
  };
  const type = (field: ColourField, text: string) => {
    const parsed = parseColour(field, text);
    if (parsed) setColour(parsed);
    else setTexts({ ...texts, [field]: text });
  };

  return (
    <PageContainer data-testid="color-picker">
      <PageHeader title="Color Picker" description="Pick colors visually and convert between RGB, HEX, HSL, and OKLCH formats" />
      <GridLayout>
        <Card title="Color Picker">
          <PickingField onPick={setColour} />
          <div data-testid="colour-swatch" className="mt-4 flex h-20 items-center justify-center rounded-md" style={{ background: notations(colour).hex }}>
            <span className="rounded-sm bg-black/50 px-2 py-1 font-mono text-white">{notations(colour).hex}</span>
          </div>
        </Card>
        <Card title="Color Values">
          {FIELDS.map(([field, label, placeholder, tooltip]) => (
            <div key={field} className="mb-3 flex items-center gap-2">
              <label className="w-16 text-sm" htmlFor={`colour-${field}`}>
                {label}
              </label>
              <input
                id={`colour-${field}`}
                className="edge flex-1 rounded-md border-gray-400 bg-transparent px-2 py-1 font-mono"
                placeholder={placeholder}
                value={texts[field]}
                onChange={(e) => type(field, e.target.value)}
              />
              <Button size="small" variant="secondary" icon={CopyIcon} title={tooltip} aria-label={tooltip} onClick={() => void copyText(copyTextOf(field, texts[field]))} />
            </div>
          ))}
        </Card>
      </GridLayout>
      <Card title="Common Colors" collapsible defaultCollapsed className="mt-6">
        <div className="grid grid-cols-4 gap-2 sm:grid-cols-8 lg:grid-cols-10">
          {COMMON_COLOURS.map(([name, r, g, b]) => (
            <button key={name} type="button" title={name} aria-label={name} className="group h-12 rounded-md" style={{ background: `rgb(${r}, ${g}, ${b})` }} onClick={() => setColour({ r, g, b })}>
              <span className="hidden text-[10px] text-white group-hover:inline">{name}</span>
            </button>
          ))}
        </div>
      </Card>
      <Card title="Tailwind CSS Colors" collapsible defaultCollapsed className="mt-6">
        <p className="mb-3 text-sm">Click any color to select it. These match Tailwind's default color palette.</p>
        {PALETTES.map((palette) => (
          <div key={palette.name} className="mb-3">
            <h4 className="mb-1 text-sm font-bold">{palette.name.charAt(0).toUpperCase() + palette.name.slice(1)}</h4>
            <div className="grid grid-cols-11 gap-1">
              {palette.shades.map((hex, i) => (
                <button
                  key={hex + i}
                  type="button"
                  title={`bg-${palette.name}-${SHADES[i]}\n${hex}`}
                  className="group relative h-10 overflow-hidden rounded-sm"
                  style={{ background: hex }}
                  onClick={() => setColour(hexToRgb(hex))}
                >
                  <span className="absolute inset-x-0 bottom-0 translate-y-full bg-black/60 text-[8px] text-white transition-transform group-hover:translate-y-0">
                    {SHADES[i]} bg-{palette.name}-{SHADES[i]} {hex}
                  </span>
                </button>
              ))}
            </div>
          </div>
        ))}
      </Card>
    </PageContainer>
  );
}
