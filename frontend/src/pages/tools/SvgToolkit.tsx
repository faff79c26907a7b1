import { useState } from "react";
import { optimize } from "svgo/browser";
import { Button, Card, Checkbox, ErrorBox, FileDropZone, PageContainer, PageHeader, Tabs, TabsContent, TabsList, TabsTrigger, TextArea, cx, formatBytes } from "@/components";
import { CopyIcon, SaveIcon } from "@/icons";
import { clipboard, dialog, invoke } from "@/platform";
import { OutputFolderButton } from "./image-tools/BatchCard";
import { baseName, errorText, images, type RasterizedImage } from "./image-tools/images";
import { OFFERED_WIDTHS, previewSource, rasterizeLabel, showsPreview, sizeChange, stemOf, svgoSettings, toggleWidth, utf8Length } from "./rules/svg-toolkit";
import { usePersistentState } from "@/state/usePersistentState";

function Preview({ markup }: { markup: string }) {
  return (
    <div
      data-testid="svg-preview"
      className="h-16 w-16 shrink-0 p-1 [--a:#f3f4f6] [--b:#fff] dark:[--a:#374151] dark:[--b:#1f2937]"
      style={{ background: "repeating-conic-gradient(var(--a) 0% 25%, var(--b) 0% 50%) 0 0 / 12px 12px" }}
    >
      <img src={previewSource(markup)} alt="SVG preview" className="h-full w-full object-contain" />
    </div>
  );
}

export default function SvgToolkit() {
  const [input, setInput] = usePersistentState("svg-toolkit", "input", "", { keep: "disk" });
  const [optimised, setOptimised] = useState("");
  const [error, setError] = useState("");
  const [multipass, setMultipass] = usePersistentState("svg-toolkit", "multipass", true, { keep: "disk" });
  const [pretty, setPretty] = usePersistentState("svg-toolkit", "pretty", false, { keep: "disk" });
  const [sizes, setSizes] = usePersistentState<number[]>("svg-toolkit", "sizes", [256, 512], { keep: "disk" });
  const [outputDir, setOutputDir] = useState<string | undefined>();
  const [stem, setStem] = usePersistentState("svg-toolkit", "stem", "image", { keep: "disk" });
  const [results, setResults] = useState<RasterizedImage[]>([]);
  const [busy, setBusy] = useState(false);
  const inputBytes = utf8Length(input);
  const blank = input.trim() === "";

  const load = (paths: string[]) => {
    const path = paths[0];
    invoke<string>("read_text_file", { path })
      .then((text) => {
        setInput(text);
        setOptimised("");
        setResults([]);
        setError("");
        setStem(stemOf(path));
      })
      .catch((e: unknown) => setError(errorText(e)));
  };
  const runSvgo = () => {
    setError("");
    try {
      setOptimised(optimize(input, svgoSettings(multipass, pretty)).data);
    } catch (e) {
      setError(String(e));
      setOptimised("");
    }
  };
  const save = async () => {
    const path = await dialog.save({ defaultPath: `${stem}-optimized.svg`, filters: [{ name: "SVG", extensions: ["svg"] }] });
    if (path) await invoke("write_text_file", { path, content: optimised });
  };
  const rasterize = () => {
    if (!outputDir) return;
    setBusy(true);
    setError("");
    images
      .rasterizeSvg({ content: input, sizes, outputDir, stem })
      .then(setResults)
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };

  return (
    <PageContainer data-testid="svg-toolkit">
      <PageHeader title="SVG Toolkit" description="Optimize SVGs with SVGO and rasterize them to PNG at any size — fully offline" />
      <Card className="mb-4">
        <FileDropZone compact multiple={false} onFiles={load} extensions={["svg"]} filterName="SVG" label="Drop an SVG here" />
        <TextArea
          className="mt-3 font-mono"
          rows={8}
          aria-label="SVG markup"
          placeholder="…or paste SVG markup"
          value={input}
          onChange={(e) => setInput(e.target.value)}
        />
        {input !== "" && (
          <div className="mt-2 flex items-center gap-3 text-xs text-gray-600 dark:text-ink-mute">
            <span data-testid="input-size">{formatBytes(inputBytes)}</span>
            {showsPreview(input) && <Preview markup={input} />}
          </div>
        )}
      </Card>
      {error && <ErrorBox className="mb-4">{error}</ErrorBox>}
      <Tabs defaultValue="optimize">
        <TabsList>
          <TabsTrigger value="optimize">Optimize</TabsTrigger>
          <TabsTrigger value="rasterize">Rasterize to PNG</TabsTrigger>
        </TabsList>
        <TabsContent value="optimize">
          <Card className="mt-4">
            <div className="flex flex-wrap items-center gap-4">
              <Checkbox label="Multipass (smaller)" checked={multipass} onChange={(e) => setMultipass(e.target.checked)} />
              <Checkbox label="Pretty-print" checked={pretty} onChange={(e) => setPretty(e.target.checked)} />
              <Button size="small" disabled={blank} onClick={runSvgo}>
                Optimize
              </Button>
            </div>
            {optimised !== "" && (
              <div className="mt-3">
                <p className="text-sm" data-testid="optimise-summary">
                  {formatBytes(inputBytes)} →{" "}
                  <span className="text-green-600 dark:text-green-400">{formatBytes(utf8Length(optimised))}</span> (
                  {sizeChange(inputBytes, utf8Length(optimised))}%)
                </p>
                <TextArea className="mt-2 font-mono" rows={8} readOnly aria-label="Optimized markup" value={optimised} />
                <div className="mt-2 flex gap-2">
                  <Button variant="secondary" size="small" icon={CopyIcon} onClick={() => void clipboard.writeText(optimised).catch(() => undefined)}>
                    Copy
                  </Button>
                  <Button size="small" icon={SaveIcon} onClick={() => void save().catch(() => undefined)}>
                    Save…
                  </Button>
                </div>
              </div>
            )}
          </Card>
        </TabsContent>
        <TabsContent value="rasterize">
          <Card className="mt-4">
            <div className="flex flex-wrap items-center gap-2">
              {OFFERED_WIDTHS.map((width) => (
                <button
                  key={width}
                  type="button"
                  aria-pressed={sizes.includes(width)}
                  onClick={() => setSizes((current) => toggleWidth(current, width))}
                  className={cx(
                    "rounded px-2 py-1 font-mono text-xs",
                    sizes.includes(width) ? "bg-accent text-on-accent" : "border border-gray-300 dark:border-line-strong",
                  )}
                >
                  {width}px
                </button>
              ))}
              <OutputFolderButton folder={outputDir} onChoose={setOutputDir} none="Choose output folder…" />
              <Button size="small" loading={busy} disabled={blank || !outputDir || sizes.length === 0} onClick={rasterize}>
                {rasterizeLabel(sizes.length)}
              </Button>
            </div>
            {results.length > 0 && (
              <ul className="mt-3 space-y-1 text-sm" data-testid="raster-results">
                {results.map((result) => (
                  <li key={result.path} className="flex items-center gap-2">
                    <span className="font-mono">{baseName(result.path)}</span>
                    <span className="text-gray-600 dark:text-ink-mute">
                      {result.width}×{result.height} · {formatBytes(result.bytes)}
                    </span>
                    <button
                      type="button"
                      className="text-xs text-cyan-600 hover:underline dark:text-cyan-500"
                      onClick={() => void images.reveal(result.path).catch(() => undefined)}
                    >
                      Show
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </Card>
        </TabsContent>
      </Tabs>
    </PageContainer>
  );
}
