import { useEffect, useState } from "react";
import { Card, FileDropZone, PageContainer, PageHeader, cx } from "@/components";
import { BatchCard, OutputFolderButton, ResultDelta } from "./image-tools/BatchCard";
import { CropSelector } from "./image-tools/CropSelector";
import { IMAGE_EXTENSIONS, fileCount, images, type CropRect, type ImageOpResult } from "./image-tools/images";
import { useBatchProcessor } from "./image-tools/useBatchProcessor";
import { RESIZE_MODES, SIZE_PRESETS, resizeCall, type ResizeMode } from "./rules/image-resizer";
import { usePersistentState } from "@/state/usePersistentState";

interface Preview {
  src: string;
  width: number;
  height: number;
}

const toggle = (on: boolean) =>
  cx("rounded px-3 py-1.5 text-sm", on ? "bg-accent text-on-accent" : "border border-gray-300 dark:border-line-strong");

// A box side; an emptied input is 0 and a fraction goes as typed (the core answers both).
function SizeInput({ label, value, onChange }: { label: string; value: number; onChange: (value: number) => void }) {
  return (
    <input
      type="number"
      min={1}
      aria-label={label}
      value={value}
      onChange={(e) => onChange(Number(e.target.value))}
      className="w-24 rounded border border-gray-300 px-2 py-1 dark:border-line-strong dark:bg-transparent"
    />
  );
}

export default function ImageResizer() {
  const [mode, setMode] = usePersistentState<ResizeMode>("image-resizer", "mode", "fit", { keep: "disk" });
  const [width, setWidth] = usePersistentState("image-resizer", "width", 1200, { keep: "disk" });
  const [height, setHeight] = usePersistentState("image-resizer", "height", 630, { keep: "disk" });
  const [scale, setScale] = usePersistentState("image-resizer", "scale", 50, { keep: "disk" });
  const [quality, setQuality] = usePersistentState("image-resizer", "quality", 85, { keep: "disk" });
  const [outputDir, setOutputDir] = useState<string | undefined>();
  const [crop, setCrop] = useState<CropRect | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const batch = useBatchProcessor<ImageOpResult>(3);
  const single = batch.items.length === 1 ? batch.items[0].path : undefined;

  useEffect(() => {
    setCrop(null);
    setPreview(null);
    if (!single) return;
    let current = true;
    Promise.all([images.thumbnail(single, 640), images.probe(single)])
      .then(([src, info]) => {
        if (current) setPreview({ src, width: info.width, height: info.height });
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [single]);

  const resizeAll = () => {
    const settings = { mode, width, height, scale, quality, outputDir };
    const cropped = batch.items.length === 1 ? crop : null;
    batch.resetResults();
    void batch.run((item) => images.resize(resizeCall(item.path, settings, cropped)));
  };

  return (
    <PageContainer data-testid="image-resizer">
      <PageHeader title="Image Resize & Crop" description="Batch resize with social-media presets; crop a single image visually" />
      <Card title="Size" className="mb-4">
        <div className="mb-3 flex flex-wrap gap-2">
          {SIZE_PRESETS.map((preset) => (
            <button
              key={preset.label}
              type="button"
              className={toggle(false)}
              onClick={() => {
                setMode(preset.mode);
                setWidth(preset.width);
                setHeight(preset.height);
              }}
            >
              {preset.label}
            </button>
          ))}
        </div>
        <div className="flex flex-wrap items-center gap-4">
          <div className="flex gap-1">
            {RESIZE_MODES.map((m) => (
              <button key={m.value} type="button" title={m.hint} aria-pressed={m.value === mode} className={toggle(m.value === mode)} onClick={() => setMode(m.value)}>
                {m.label}
              </button>
            ))}
          </div>
          {mode === "percent" ? (
            <label className="flex items-center gap-2 text-sm">
              Scale
              <input type="range" min={1} max={400} value={scale} aria-label="Scale" onChange={(e) => setScale(Number(e.target.value))} />
              <span className="font-mono">{scale}%</span>
            </label>
          ) : (
            <div className="flex items-center gap-2 text-sm">
              <SizeInput label="Width" value={width} onChange={setWidth} />
              ×
              <SizeInput label="Height" value={height} onChange={setHeight} />
              px
            </div>
          )}
          <label className="flex items-center gap-2 text-sm">
            Quality
            <input type="range" min={1} max={100} value={quality} aria-label="Quality" onChange={(e) => setQuality(Number(e.target.value))} />
            <span className="w-8 font-mono">{quality}</span>
          </label>
          <OutputFolderButton folder={outputDir} onChoose={setOutputDir} none="Same folder as original" />
        </div>
      </Card>
      <Card className="mb-4">
        <FileDropZone onFiles={batch.addFiles} extensions={IMAGE_EXTENSIONS} filterName="Images" label="Drop images here" />
      </Card>
      {single && preview && (
        <Card title="Crop (optional)" className="mb-4">
          <CropSelector src={preview.src} naturalWidth={preview.width} naturalHeight={preview.height} crop={crop} onChange={setCrop} />
        </Card>
      )}
      {batch.items.length > 0 && (
        <BatchCard
          batch={batch}
          heading={fileCount(batch.items.length)}
          runLabel="Resize all"
          onRun={resizeAll}
          renderDetail={(item) =>
            item.result ? (
              <div className="flex flex-wrap items-center gap-2 text-xs">
                <span className="font-mono" data-testid="resize-result">
                  → {item.result.width} × {item.result.height}
                </span>
                <ResultDelta item={item} />
              </div>
            ) : null
          }
        />
      )}
    </PageContainer>
  );
}
