import { useState } from "react";
import { Button, Card, Checkbox, CodeBlock, ErrorBox, FileDropZone, Heading, PageContainer, PageHeader } from "@/components";
import { CopyIcon, FolderIcon } from "@/icons";
import { clipboard, dialog, invoke } from "@/platform";
import { baseName, errorText, images } from "./image-tools/images";
import { useThumbnails } from "./image-tools/useThumbnails";
import { ICON_PAGE_DESCRIPTION, ICON_SETS, generateLabel, toggleSet } from "./rules/icon-generator";
import { usePersistentState } from "@/state/usePersistentState";

interface IconGenResult {
  files: string[];
  htmlSnippet: string | null;
  manifestSnippet: string | null;
  warnings: string[];
}

function Snippet({ title, text }: { title: string; text: string }) {
  return (
    <div className="mt-4">
      <div className="flex items-center justify-between">
        <Heading level={4}>{title}</Heading>
        <Button size="small" variant="secondary" icon={CopyIcon} onClick={() => void clipboard.writeText(text)}>
          Copy
        </Button>
      </div>
      <CodeBlock>{text}</CodeBlock>
    </div>
  );
}

export default function IconGenerator() {
  // Paths are kept as text, "" for none (local storage holds JSON, which has no undefined).
  const [sourcePath, setSourcePath] = usePersistentState("icon-generator", "source", "", { keep: "disk" });
  const [sets, setSets] = usePersistentState<string[]>("icon-generator", "sets", ["favicon", "pwa"], { keep: "disk" });
  const [outputPath, setOutputDir] = usePersistentState("icon-generator", "outputDir", "", { keep: "disk" });
  const source = sourcePath || undefined;
  const outputDir = outputPath || undefined;
  const setSource = (path: string | undefined) => setSourcePath(path ?? "");
  const [result, setResult] = useState<IconGenResult | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const thumbnails = useThumbnails(source ? [source] : [], 256);

  const chooseFolder = async () => {
    const answer = await dialog.open({ directory: true, multiple: false });
    if (typeof answer === "string") setOutputDir(answer);
  };
  const generate = () => {
    if (!source || !outputDir || sets.length === 0) return;
    setBusy(true);
    setError("");
    setResult(null);
    invoke<IconGenResult>("generate_icons", { options: { input: source, outputDir, sets } })
      .then(setResult)
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };

  return (
    <PageContainer data-testid="icon-generator">
      <PageHeader title="App Icon Generator" description={ICON_PAGE_DESCRIPTION} />
      <div className="grid items-start gap-4 lg:grid-cols-2">
        <Card>
          <Heading level={3}>Source image</Heading>
          {!source ? (
            <FileDropZone
              className="mt-3"
              onFiles={(paths) => setSource(paths[0])}
              extensions={["png", "jpg", "jpeg", "webp"]}
              multiple={false}
              filterName="Images"
              label="Drop a square 1024px+ image"
            />
          ) : (
            <div className="mt-3 flex items-center gap-3">
              <div className="flex h-24 w-24 items-center justify-center overflow-hidden rounded-lg border border-gray-300">
                {thumbnails[source] && <img src={thumbnails[source]} alt="" className="max-h-full max-w-full object-contain" />}
              </div>
              <div className="min-w-0">
                <div className="truncate font-mono text-sm">{baseName(source)}</div>
                <button
                  type="button"
                  className="text-xs text-cyan-600 hover:underline dark:text-cyan-500"
                  onClick={() => {
                    setSource(undefined);
                    setResult(null);
                  }}
                >
                  choose different image
                </button>
              </div>
            </div>
          )}
        </Card>
        <Card>
          <Heading level={3}>Icon sets</Heading>
          {/* One set a line: the check boxes are inline by default and would run into each other. */}
          <div className="mt-3 flex flex-col gap-1" data-testid="icon-sets">
            {ICON_SETS.map((set) => (
              <Checkbox
                key={set.id}
                className="flex"
                checked={sets.includes(set.id)}
                onChange={() => setSets((current) => toggleSet(current, set.id))}
                label={
                  <span className="flex flex-wrap items-baseline gap-x-2">
                    <span className="w-24 shrink-0 font-medium">{set.label}</span>
                    <span className="text-xs text-gray-500">{set.detail}</span>
                  </span>
                }
              />
            ))}
          </div>
          <div className="mt-3 flex flex-wrap items-center gap-2">
            <button
              type="button"
              onClick={() => void chooseFolder().catch(() => undefined)}
              className="inline-flex items-center gap-2 rounded border border-gray-300 px-3 py-1.5 text-sm dark:border-line-strong"
            >
              <FolderIcon size={16} />
              <span>{outputDir ? `→ ${baseName(outputDir)}` : "Choose output folder…"}</span>
            </button>
            <Button size="small" loading={busy} disabled={!source || !outputDir || sets.length === 0 || busy} onClick={generate}>
              {generateLabel(sets.length)}
            </Button>
          </div>
        </Card>
      </div>
      {error !== "" && <ErrorBox className="mt-4">{error}</ErrorBox>}
      {result && (
        <Card className="mt-4" data-testid="icon-result">
          <div className="flex items-center justify-between">
            <Heading level={3}>{result.files.length} files generated</Heading>
            {result.files.length > 0 && (
              <button type="button" className="text-sm text-cyan-600 hover:underline dark:text-cyan-500" onClick={() => void images.reveal(result.files[0]).catch(() => undefined)}>
                Show in File Manager
              </button>
            )}
          </div>
          {result.warnings.map((warning) => (
            <div key={warning} className="text-sm text-orange-500">
              ⚠ {warning}
            </div>
          ))}
          <div className="mt-2 max-h-48 overflow-auto font-mono text-xs" data-testid="icon-files">
            {result.files.map((file, index) => (
              <div key={index}>{file}</div>
            ))}
          </div>
          {result.htmlSnippet !== null && <Snippet title="HTML head snippet" text={result.htmlSnippet} />}
          {result.manifestSnippet !== null && <Snippet title="Web-app manifest snippet" text={result.manifestSnippet} />}
        </Card>
      )}
    </PageContainer>
  );
}
