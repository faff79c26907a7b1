import { useState } from "react";
import { Card, Checkbox, FileDropZone, PageContainer, PageHeader, cx, formatBytes, percentChange } from "@/components";
import { BatchCard, OutputFolderButton } from "./image-tools/BatchCard";
import { IMAGE_EXTENSIONS, fileCount, images, totals, type ImageOpResult } from "./image-tools/images";
import { useBatchProcessor } from "./image-tools/useBatchProcessor";
import { usePersistentState } from "@/state/usePersistentState";

const FORMATS = [
  { label: "PNG", value: "png", quality: false },
  { label: "JPEG", value: "jpeg", quality: true },
  { label: "WebP", value: "webp", quality: true },
  { label: "AVIF", value: "avif", quality: true },
];

export default function ImageConverter() {
  const [format, setFormat] = usePersistentState("image-converter", "format", "webp", { keep: "disk" });
  const [quality, setQuality] = usePersistentState("image-converter", "quality", 80, { keep: "disk" });
  const [lossless, setLossless] = usePersistentState("image-converter", "lossless", false, { keep: "disk" });
  const [outputDir, setOutputDir] = useState<string | undefined>();
  const batch = useBatchProcessor<ImageOpResult>(3);
  const selected = FORMATS.find((f) => f.value === format)!;
  const done = batch.items.some((item) => item.status === "done");
  const sum = totals(batch.items.map((item) => item.result));

  const convertAll = () => {
    const options = { format, quality, lossless: format === "webp" && lossless, outputDir };
    batch.resetResults();
    void batch.run((item) =>
      images.convert({
        input: item.path,
        ...(options.outputDir ? { outputDir: options.outputDir } : {}),
        format: options.format,
        quality: options.quality,
        lossless: options.lossless,
      }),
    );
  };

  return (
    <PageContainer data-testid="image-converter">
      <PageHeader title="Image Converter" description="Convert images between PNG, JPEG, WebP and AVIF — batch, offline, at native speed" />
      <Card title="Output Settings" className="mb-4">
        <div className="flex flex-wrap items-center gap-4">
          <div className="flex gap-1" role="group" aria-label="Format">
            {FORMATS.map((f) => (
              <button
                key={f.value}
                type="button"
                aria-pressed={f.value === format}
                onClick={() => setFormat(f.value)}
                className={cx(
                  "rounded px-3 py-1.5 text-sm",
                  f.value === format ? "bg-accent text-on-accent" : "border border-gray-300 dark:border-line-strong",
                )}
              >
                {f.label}
              </button>
            ))}
          </div>
          {selected.quality && !(format === "webp" && lossless) && (
            <label className="flex items-center gap-2 text-sm">
              Quality
              <input type="range" min={1} max={100} value={quality} aria-label="Quality" onChange={(e) => setQuality(Number(e.target.value))} />
              <span className="w-8 font-mono">{quality}</span>
            </label>
          )}
          {format === "webp" && <Checkbox label="Lossless" checked={lossless} onChange={(e) => setLossless(e.target.checked)} />}
          <OutputFolderButton folder={outputDir} onChoose={setOutputDir} none="Same folder as original" />
        </div>
      </Card>
      <Card className="mb-4">
        <FileDropZone onFiles={batch.addFiles} extensions={IMAGE_EXTENSIONS} filterName="Images" label="Drop images here" />
      </Card>
      {batch.items.length > 0 && (
        <BatchCard
          batch={batch}
          heading={
            <>
              {fileCount(batch.items.length)}
              {done && sum.before > 0
                ? ` ${formatBytes(sum.before)} → ${formatBytes(sum.after)} (${percentChange(sum.before, sum.after).toFixed(1)}%)`
                : ""}
            </>
          }
          runLabel={`Convert all → ${format.toUpperCase()}`}
          onRun={convertAll}
        />
      )}
    </PageContainer>
  );
}
