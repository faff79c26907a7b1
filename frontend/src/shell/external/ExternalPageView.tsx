import { useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { Button } from "@/components/forms";
import { Card, Heading } from "@/components/layout";
import { RefreshIcon, WarningIcon } from "@/icons";
import { FALLBACK_FAVICON, useExternalPages, type ExternalPage } from "@/providers/externalPages";
import { FRAME_PERMISSIONS, LOADING_MS, sandboxFor } from "./frame";

const LOAD_ERROR = "Failed to load the external page. This might be due to CORS restrictions or the website being unavailable.";

function Favicon({ page }: { page: ExternalPage }) {
  return (
    <img
      src={page.favicon || FALLBACK_FAVICON}
      alt={`${page.title} favicon`}
      width={16}
      height={16}
      onError={(event) => {
        if (event.currentTarget.src !== FALLBACK_FAVICON) event.currentTarget.src = FALLBACK_FAVICON;
      }}
    />
  );
}

export default function ExternalPageView() {
  const { pageId } = useParams();
  const { externalPages } = useExternalPages();
  const page = externalPages.find((p) => p.id === pageId);
  const navigate = useNavigate();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);

  useEffect(() => {
    if (!page) return;
    setLoading(true);
    setError(null);
    const timer = setTimeout(() => setLoading(false), LOADING_MS);
    return () => clearTimeout(timer);
  }, [page]);

  if (!page) {
    return (
      <div className="mx-auto max-w-[56rem]">
        <Card>
          <div className="flex flex-col items-center gap-3 py-8 text-center">
            <div className="text-5xl">🔗</div>
            <Heading level={2}>Page Not Found</Heading>
            <p>The external page you're looking for could not be found.</p>
            <Button onClick={() => navigate("/settings/external-pages")}>Go to Settings</Button>
          </div>
        </Card>
      </div>
    );
  }

  const reload = () => {
    setError(null);
    if (frame.current) frame.current.src = page.url;
  };
  const openInBrowser = () => void window.open(page.url, "_blank");

  return (
    <div className="-m-6 flex h-[calc(100vh-28px)] flex-col" data-testid="external-page">
      <div className="flex items-center justify-between gap-2 px-4 py-2">
        <div className="flex min-w-0 items-center gap-2">
          <Button size="small" variant="secondary" onClick={() => navigate(-1)}>
            ← Back
          </Button>
          {loading ? (
            <>
              <span className="h-4 w-4 animate-pulse rounded bg-gray-300" />
              <span className="h-4 w-40 animate-pulse rounded bg-gray-300" />
            </>
          ) : (
            <>
              <Favicon page={page} />
              <span className="truncate font-bold">{page.title}</span>
            </>
          )}
        </div>
        {loading ? (
          <div className="flex gap-2">
            <span className="h-6 w-20 animate-pulse rounded bg-gray-300" />
            <span className="h-6 w-28 animate-pulse rounded bg-gray-300" />
          </div>
        ) : (
          <div className="flex gap-2">
            <Button size="small" variant="secondary" icon={RefreshIcon} onClick={reload}>
              Refresh
            </Button>
            <Button size="small" variant="secondary" onClick={openInBrowser}>
              Open in Browser ↗
            </Button>
          </div>
        )}
      </div>
      <div className="mx-4 min-h-0 flex-1 overflow-hidden rounded-md edge border-gray-300 dark:border-line">
        {loading ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-gray-500">
            <span className="h-6 w-6 animate-spin rounded-full border-2 border-gray-300 border-t-transparent" />
            Loading external page...
          </div>
        ) : error ? (
          <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center">
            <WarningIcon size={48} />
            <Heading level={3}>Failed to Load Page</Heading>
            <p className="text-sm">{error}</p>
            <div className="flex gap-2">
              <Button onClick={reload}>Try Again</Button>
              <Button variant="secondary" onClick={openInBrowser}>
                Open in Browser
              </Button>
            </div>
          </div>
        ) : (
          <iframe
            ref={frame}
            id="external-page-iframe"
            src={page.url}
            title={page.title}
            sandbox={sandboxFor(page.url, window.location.origin)}
            allow={FRAME_PERMISSIONS}
            className="h-full w-full rounded-md border-0"
            onLoad={() => setError(null)}
            onError={() => setError(LOAD_ERROR)}
          />
        )}
      </div>
      <div className="flex justify-between gap-4 px-4 py-1 text-xs text-gray-500">
        <span className="truncate">{page.url}</span>
        <span className="shrink-0">Added {new Date(page.addedAt).toLocaleDateString()}</span>
      </div>
    </div>
  );
}
