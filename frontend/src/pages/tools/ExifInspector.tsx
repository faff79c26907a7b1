import { useEffect, useState } from "react";
import { Card, ErrorBox, FileDropZone, Heading, InlineCode, PageContainer, PageHeader, openExternal } from "@/components";
import { BatchList } from "./image-tools/BatchList";
import { BatchButtons, ResultDelta, ShowLink } from "./image-tools/BatchCard";
import { groupEntries, mapUrl } from "./image-tools/exif";
import { errorText, fileCount, images, type ExifData, type ImageOpResult } from "./image-tools/images";
import { useBatchProcessor } from "./image-tools/useBatchProcessor";
import { useThumbnails } from "./image-tools/useThumbnails";
import { usePersistentState } from "@/state/usePersistentState";

const EXTENSIONS = ["jpg", "jpeg", "png", "webp", "tiff", "tif"];

export default function ExifInspector() {
  const batch = useBatchProcessor<ImageOpResult>(3);
  const thumbnails = useThumbnails(batch.items.map((item) => item.path));
  const [selectedId, setSelectedId] = useState<string | undefined>();
  // The chosen files come back with the page's other inputs; the list is read again, not its results.
  const [paths, setPaths] = usePersistentState<string[]>("exif-inspector", "paths", [], { keep: "disk" });
  const [reopened, setReopened] = useState(false);
  useEffect(() => {
    if (!reopened) {
      setReopened(true);
      if (paths.length > 0) batch.addFiles(paths);
      return;
    }
    setPaths(batch.items.map((item) => item.path));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runs on a change of the list only
  }, [batch.items, reopened]);
  const [exif, setExif] = useState<ExifData | null>(null);
  const [error, setError] = useState("");
  const shown = batch.items.find((item) => item.id === selectedId) ?? batch.items[0];
  const shownPath = shown?.path;

  useEffect(() => {
    setExif(null);
    setError("");
    if (!shownPath) return;
    let current = true;
    images
      .exif(shownPath)
      .then((data) => current && setExif(data))
      .catch((e: unknown) => current && setError(errorText(e)));
    return () => {
      current = false;
    };
  }, [shownPath]);

  const stripAll = () => {
    batch.resetResults();
    void batch.run((item) => images.stripMetadata(item.path));
  };

  return (
    <PageContainer data-testid="exif-inspector">
      <PageHeader title="EXIF Inspector" description="View photo metadata and strip it before sharing — camera, location, timestamps" />
      <Card className="mb-4">
        <FileDropZone onFiles={batch.addFiles} extensions={EXTENSIONS} filterName="Images" label="Drop photos here" />
      </Card>
      {batch.items.length > 0 && (
        <div className="grid items-start gap-4 lg:grid-cols-2">
          <Card>
            <div className="mb-3 flex items-center justify-between gap-2">
              <Heading level={3}>{fileCount(batch.items.length)}</Heading>
              <BatchButtons
                batch={{ ...batch, clear: () => { batch.clear(); setSelectedId(undefined); } }}
                runLabel="Strip metadata (all)"
                onRun={stripAll}
                size="small"
              />
            </div>
            <BatchList
              items={batch.items}
              thumbnails={thumbnails}
              running={batch.running}
              onRemove={batch.remove}
              onSelect={(item) => setSelectedId(item.id)}
              selectedId={shown?.id}
              renderDetail={(item) => <ResultDelta item={item} />}
              renderAction={(item) => (
                <span onClick={(event) => event.stopPropagation()}>
                  <ShowLink item={item} />
                </span>
              )}
            />
            <p className="mt-3 text-xs text-gray-500 dark:text-ink-mute">
              Stripping writes a <InlineCode>*-clean</InlineCode> copy — pixels untouched, EXIF/XMP and text chunks removed, color profile kept.
            </p>
          </Card>
          <Card data-testid="exif-metadata">
            <Heading level={3}>Metadata{shown ? ` — ${shown.fileName}` : ""}</Heading>
            {error !== "" &&
              (error.includes("No EXIF") ? (
                <p className="mt-2 text-sm text-gray-500">No EXIF metadata in this file.</p>
              ) : (
                <ErrorBox className="mt-2">{error}</ErrorBox>
              ))}
            {exif?.gps && (
              <div className="mt-3 rounded border border-orange-400 bg-orange-500/10 p-2 text-sm" data-testid="exif-gps">
                <strong>⚠ Location embedded:</strong>{" "}
                <button type="button" className="text-cyan-600 hover:underline dark:text-cyan-500" onClick={() => void openExternal(mapUrl(exif.gps!))}>
                  {exif.gps} (open map)
                </button>
              </div>
            )}
            {exif &&
              groupEntries(exif.entries).map(([group, entries]) => (
                <section key={group} className="mt-4">
                  <div className="mb-1 text-xs uppercase text-gray-500">{group}</div>
                  <table className="w-full text-sm">
                    <tbody>
                      {entries.map((entry, index) => (
                        <tr key={index}>
                          <td className="whitespace-nowrap pr-3 align-top text-gray-500">{entry.tag}</td>
                          <td className="break-all">{entry.value}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </section>
              ))}
          </Card>
        </div>
      )}
    </PageContainer>
  );
}
