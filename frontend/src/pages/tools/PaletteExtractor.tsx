import { useEffect, useRef, useState } from "react";
import { Button, Card, CodeBlock, ErrorBox, FileDropZone, Heading, PageContainer, PageHeader } from "@/components";
import { CopyIcon } from "@/icons";
import { clipboard, invoke } from "@/platform";
import { useThumbnails } from "./image-tools/useThumbnails";
import { cssVariables, swatchTitle, tailwindColours } from "./rules/palette-extractor";
import { errorText } from "./image-tools/images";
import { usePersistentState } from "@/state/usePersistentState";

export default function PaletteExtractor() {
  const [path, setPath] = useState<string | undefined>();
  const [count, setCount] = usePersistentState("palette-extractor", "count", 6, { keep: "disk" });
  const [palette, setPalette] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [copied, setCopied] = useState("");
  const serial = useRef(0);
  const thumbnails = useThumbnails(path ? [path] : [], 512);

  useEffect(() => {
    if (!path) return;
    const mine = ++serial.current;
    setError("");
    invoke<string[]>("extract_palette", { path, count })
      .then((colours) => mine === serial.current && setPalette(colours))
      .catch((e: unknown) => mine === serial.current && setError(errorText(e)));
  }, [path, count]);

  const copy = (text: string, item: string) => {
    void clipboard.writeText(text).then(() => {
      setCopied(item);
      setTimeout(() => setCopied((current) => (current === item ? "" : current)), 1200);
    });
  };
  const css = cssVariables(palette);
  const tailwind = tailwindColours(palette);

  return (
    <PageContainer data-testid="palette-extractor">
      <PageHeader title="Palette Extractor" description="Pull the dominant colors out of any image — export as CSS variables or Tailwind config" />
      <Card className="mb-4">
        <FileDropZone
          onFiles={(paths) => setPath(paths[0])}
          extensions={["png", "jpg", "jpeg", "webp", "gif", "bmp"]}
          multiple={false}
          filterName="Images"
          label="Drop an image here"
          compact={path !== undefined}
        />
      </Card>
      {error !== "" && <ErrorBox className="mb-4">{error}</ErrorBox>}
      {path && (
        <div className="grid gap-4 lg:grid-cols-2">
          <Card>
            {thumbnails[path] && <img src={thumbnails[path]} alt="" className="max-h-80" />}
            <label className="mt-3 flex items-center gap-2 text-sm">
              Colors
              <input type="range" min={2} max={12} step={1} value={count} aria-label="Colors" onChange={(e) => setCount(Number(e.target.value))} />
              <span className="font-mono">{count}</span>
            </label>
          </Card>
          <Card>
            <Heading level={3}>Palette</Heading>
            <div className="mt-2 flex flex-wrap gap-3">
              {palette.map((colour) => (
                <button key={colour} type="button" title={swatchTitle(colour)} onClick={() => copy(colour, colour)} className="flex flex-col items-center gap-1" data-testid="swatch">
                  <span className="h-16 w-16 rounded border border-gray-300" style={{ backgroundColor: colour }} />
                  <span className="font-mono text-xs">{copied === colour ? "copied!" : colour}</span>
                </button>
              ))}
            </div>
            {palette.length > 0 && (
              <>
                <div className="mt-4 flex items-center justify-between">
                  <Heading level={4}>CSS variables</Heading>
                  <Button size="small" variant="secondary" icon={CopyIcon} onClick={() => copy(css, "css")}>
                    {copied === "css" ? "Copied" : "Copy"}
                  </Button>
                </div>
                <CodeBlock>{css}</CodeBlock>
                <div className="mt-4 flex items-center justify-between">
                  <Heading level={4}>Tailwind colors</Heading>
                  <Button size="small" variant="secondary" icon={CopyIcon} onClick={() => copy(tailwind, "tw")}>
                    {copied === "tw" ? "Copied" : "Copy"}
                  </Button>
                </div>
                <CodeBlock>{tailwind}</CodeBlock>
              </>
            )}
          </Card>
        </div>
      )}
    </PageContainer>
  );
}
