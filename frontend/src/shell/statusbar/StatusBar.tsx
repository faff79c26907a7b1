import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { GearIcon, GlobeIcon } from "@/icons";
import { invoke } from "@/platform";
import { useAppInfo } from "@/shell/appInfo";
import { RUNNING_VERSION } from "@/update/release";
import { useUpdateStatus } from "@/update/useUpdateStatus";

export const SERVER_POLL_MS = 5000;

interface ServerStatus {
  running: boolean;
  port: number;
}

// The last answer of the capture server's status; none until one arrives, after a failed call
// and while no server runs. Polls do not wait for each other: the last answer wins.
function useServerStatus(intervalMs: number): ServerStatus | null {
  const [server, setServer] = useState<ServerStatus | null>(null);
  useEffect(() => {
    let live = true;
    const poll = () => {
      invoke<ServerStatus | null>("get_server_status").then(
        (answer) => live && setServer(answer ?? null),
        () => live && setServer(null),
      );
    };
    poll();
    const timer = setInterval(poll, intervalMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [intervalMs]);
  return server;
}

export function StatusBar({ pollMs = SERVER_POLL_MS }: { pollMs?: number }) {
  const server = useServerStatus(pollMs);
  const { status, showUpdateWindow } = useUpdateStatus({ autoCheck: true });
  // The core's answer where it has given one; the version built into the page until then.
  const info = useAppInfo();
  const version = info.version ?? RUNNING_VERSION;
  return (
    <footer
      data-testid="status-bar"
      className="edge-t fixed inset-x-0 bottom-0 z-30 flex h-[1.75rem] items-center justify-between border-gray-300 bg-gray-50 px-3 font-mono text-[10px] tracking-widest text-gray-500 dark:border-line dark:bg-surface dark:text-ink-mute"
    >
      <Link to="/settings" title="Settings" aria-label="Open settings" className="flex items-center hover:text-paper-ink dark:hover:text-ink-hi">
        <GearIcon size={14} />
      </Link>
      <div className="flex items-center gap-4">
        {server?.running ? (
          <Link
            to="/webhook-server"
            title={`Webhook server running on port ${server.port}`}
            data-testid="status-server"
            className="flex items-center gap-1.5 text-green-600 dark:text-green-400"
          >
            <span aria-hidden="true" className="h-1.5 w-1.5 animate-pulse bg-green-500" />
            <GlobeIcon size={13} />
            <span>Server:{server.port}</span>
          </Link>
        ) : null}
        {status.state === "available" ? (
          <button
            type="button"
            data-testid="status-update"
            title={`Update v${status.version} available — click for details`}
            onClick={showUpdateWindow}
            className="rounded-sm bg-accent px-1.5 font-bold text-on-accent"
          >
            UPDATE v{status.version}
          </button>
        ) : null}
        <span aria-hidden="true" data-testid="status-version">
          v{version}
        </span>
        {/* The product name and version as the core reports them, for assistive technology and the
            browser tests; sighted users read the short form beside it. */}
        <span className="sr-only" data-testid="app-version">
          {info.name && info.version ? `${info.name} ${info.version}` : ""}
        </span>
      </div>
    </footer>
  );
}
