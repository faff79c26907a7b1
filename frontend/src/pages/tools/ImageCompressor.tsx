import { useState } from "react";
import { Card, FileDropZone, PageContainer, PageHeader, formatBytes, percentChange } from "@/components";
import { BatchCard, OutputFolderButton } from "./image-tools/BatchCard";
import { COMPRESSIBLE_EXTENSIONS, fileCount, images, totals, type ImageOpResult } from "./image-tools/images";
import { useBatchProcessor } from "./image-tools/useBatchProcessor";
import { usePersistentState } from "@/state/usePersistentState";

export default function ImageCompressor() {
  const [quality, setQuality] = usePersistentState("image-compressor", "quality", 80, { keep: "disk" });
  const [pngEffort, setPngEffort] = usePersistentState("image-compressor", "pngEffort", 2, { keep: "disk" });
  const [outputDir, setOutputDir] = useState<string | undefined>();
  const batch = useBatchProcessor<ImageOpResult>(3);
  const done = batch.items.some((item) => item.status === "done");
  const sum = totals(batch.items.map((item) => item.result));

  const compressAll = () => {
    const options = { quality, pngEffort, outputDir };
    batch.resetResults();
    void batch.run((item) =>
      images.compress({
        input: item.path,
        ...(options.outputDir ? { outputDir: options.outputDir } : {}),
        quality: options.quality,
        pngEffort: options.pngEffort,
      }),
    );
  };

  return (
    <PageContainer data-testid="image-compressor">
      <PageHeader
        title="Image Compressor"
        description="PNG files are shrunk losslessly by our optimiser (libdeflate), JPEG files through libjpeg-turbo, and WebP files re-encoded — in batches, fully offline"
      />
      <Card title="Compression Settings" className="mb-4">
        <div className="flex flex-wrap items-center gap-4">
          <label className="flex items-center gap-2 text-sm">
            JPEG / WebP quality
            <input type="range" min={1} max={100} value={quality} aria-label="JPEG / WebP quality" onChange={(e) => setQuality(Number(e.target.value))} />
            <span className="w-8 font-mono">{quality}</span>
          </label>
          <label className="flex items-center gap-2 text-sm">
            PNG effort
            <input type="range" min={0} max={6} value={pngEffort} aria-label="PNG effort" onChange={(e) => setPngEffort(Number(e.target.value))} />
            <span className="font-mono">
              {pngEffort} {pngEffort >= 5 ? "(slow)" : ""}
            </span>
          </label>
          <OutputFolderButton folder={outputDir} onChoose={setOutputDir} none="Save next to originals (as *-min)" />
        </div>
        <p className="mt-2 text-xs text-gray-500 dark:text-ink-mute">
          PNG compression is lossless. JPEG/WebP are re-encoded at the chosen quality. Originals are never overwritten.
        </p>
      </Card>
      <Card className="mb-4">
        <FileDropZone onFiles={batch.addFiles} extensions={COMPRESSIBLE_EXTENSIONS} filterName="Images" label="Drop PNG, JPEG or WebP files here" />
      </Card>
      {batch.items.length > 0 && (
        <BatchCard
          batch={batch}
          heading={
            <>
              {fileCount(batch.items.length)}
              {done && sum.before > 0
                ? ` saved ${formatBytes(Math.max(0, sum.before - sum.after))} (${Math.abs(percentChange(sum.before, sum.after)).toFixed(1)}%)`
                : ""}
            </>
          }
          runLabel="Compress all"
          onRun={compressAll}
        />
      )}
    </PageContainer>
  );
}
