import { useEffect } from "react";
import { Button } from "@/components/forms";
import { Heading } from "@/components/layout";
import { appWindow } from "@/platform";
import { RELEASE_NOTES_PAGE, RUNNING_VERSION } from "./release";
import { notesPageUrl, saveSkippedVersion, type UpdateStatus } from "./updateStatus";
import { pageUpdateController, useUpdateStatus } from "./useUpdateStatus";

export function installButtonLabel(status: UpdateStatus): string {
  if (status.state === "downloading") return status.progress === null ? "Downloading…" : `Downloading… ${status.progress}%`;
  if (status.state === "ready") return "Restarting…";
  return "Download & restart";
}

function closeWindow() {
  void appWindow.close().catch((error: unknown) => console.error("Error closing update window:", error));
}

// The page of the "Update available" window. The version shown (and skipped) is the one in the
// window's address; what gets installed is the release this window's own check finds.
export function UpdateWindow({ version }: { version: string }) {
  const { status, installUpdate } = useUpdateStatus();
  useEffect(() => {
    void pageUpdateController().startUpdateCheck({ openWindow: false });
  }, []);

  return (
    <main className="flex h-screen flex-col gap-4 p-6" data-testid="update-window">
      <header>
        <Heading level={1} className="mb-1" data-testid="update-version">
          v{version} available
        </Heading>
        <p className="font-mono text-xs text-gray-600 dark:text-ink-dim">You have v{RUNNING_VERSION}</p>
      </header>
      <section className="edge flex min-h-0 flex-1 flex-col rounded-md border-gray-400 dark:border-line-strong">
        <h2 className="label-type border-b border-gray-300 px-3 py-2 text-[11px] dark:border-line">Release notes</h2>
        <iframe
          title="Release notes"
          src={notesPageUrl(RELEASE_NOTES_PAGE, version, RUNNING_VERSION)}
          sandbox="allow-scripts allow-same-origin allow-popups"
          className="min-h-0 w-full flex-1 bg-white"
        />
      </section>
      <footer className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          {status.state === "error" ? (
            <p className="truncate font-mono text-xs text-red-500" title={status.message} data-testid="update-error">
              {status.message}
            </p>
          ) : null}
        </div>
        <Button
          variant="secondary"
          size="small"
          onClick={() => {
            saveSkippedVersion(version);
            closeWindow();
          }}
        >
          Skip this version
        </Button>
        <Button variant="secondary" size="small" onClick={closeWindow}>
          Later
        </Button>
        <Button size="small" disabled={status.state !== "available"} onClick={() => void installUpdate()}>
          {installButtonLabel(status)}
        </Button>
      </footer>
    </main>
  );
}
