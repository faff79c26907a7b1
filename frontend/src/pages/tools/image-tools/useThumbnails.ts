// Small previews of listed files: a data URI per path, "" while loading or after a failure.
import { useEffect, useState } from "react";
import { images } from "./images";

export function useThumbnails(paths: string[], maxDim = 96): Record<string, string> {
  const [thumbnails, setThumbnails] = useState<Record<string, string>>({});
  const key = paths.join("\n");
  useEffect(() => {
    const missing = paths.filter((path) => !(path in thumbnails));
    if (missing.length === 0) return;
    setThumbnails((current) => ({ ...current, ...Object.fromEntries(missing.map((path) => [path, current[path] ?? ""])) }));
    for (const path of missing) {
      images
        .thumbnail(path, maxDim)
        .then((uri) => setThumbnails((current) => ({ ...current, [path]: uri })))
        .catch(() => undefined);
    }
    // Only a changed list of paths asks for more previews.
  }, [key, maxDim]);
  return thumbnails;
}
