import { Button } from "@/components/forms";
import { Card } from "@/components/layout";
import { SettingsPageFrame } from "@/shell/settings/pages/SettingsPageFrame";
import { RUNNING_VERSION } from "@/update/release";
import type { UpdateStatus } from "@/update/updateStatus";
import { useUpdateStatus } from "@/update/useUpdateStatus";

const checkableStates: ReadonlyArray<UpdateStatus["state"]> = ["idle", "up-to-date", "error", "checking"];

function StatusLine({ status, onInstall }: { status: UpdateStatus; onInstall: () => void }) {
  switch (status.state) {
    case "available":
      return (
        <div className="edge rounded-md border-cyan-600 p-3 dark:border-cyan-500">
          <p className="font-bold uppercase">v{status.version} available</p>
          {status.notes ? <p className="mt-2 whitespace-pre-line text-xs">{status.notes}</p> : null}
          <Button size="small" className="mt-3" onClick={onInstall}>
            Download &amp; restart
          </Button>
        </div>
      );
    case "downloading":
      return <p>Downloading…{status.progress === null ? "" : ` ${status.progress}%`}</p>;
    case "ready":
      return <p className="text-green-600 dark:text-green-400">Update installed — restarting…</p>;
    case "up-to-date":
      return <p className="text-green-600 dark:text-green-400">You are on the latest version.</p>;
    case "error":
      return <p className="text-red-500">Update check unavailable ({status.message.slice(0, 80)})</p>;
    default:
      return null;
  }
}

export default function UpdatesSettingsPage() {
  const { status, checkForUpdate, installUpdate } = useUpdateStatus();
  return (
    <SettingsPageFrame pageId="updates">
      <Card title="Updates">
        <div className="flex flex-col gap-3 text-sm" data-testid="updates-status">
          <p>
            Current version: <span className="font-mono">v{RUNNING_VERSION}</span>
          </p>
          <StatusLine status={status} onInstall={() => void installUpdate()} />
          {checkableStates.includes(status.state) ? (
            <div>
              <Button variant="secondary" size="small" loading={status.state === "checking"} onClick={() => void checkForUpdate()}>
                Check for updates
              </Button>
            </div>
          ) : null}
        </div>
      </Card>
      <Card title="About Corvexa">
        <dl className="grid grid-cols-[max-content_1fr] gap-x-3 gap-y-1 text-sm">
          <dt>Version:</dt>
          <dd className="font-mono">{RUNNING_VERSION}</dd>
          <dt>Platform:</dt>
          <dd>Cross-platform (Windows, macOS, Linux)</dd>
        </dl>
      </Card>
    </SettingsPageFrame>
  );
}
