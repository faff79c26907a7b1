import { useCallback, useEffect, useRef, useState } from "react";
import { Card } from "@/components/layout";
import { Button, Label, NumberCommitInput, Switch } from "@/components/forms";
import { Badge } from "@/components/status";
import { clipboard, invoke, listen } from "@/platform";
import { useEventsLost } from "@/state/useEventsLost";
import {
  COPIED_MS,
  NUMBER_FIELDS,
  addActivity,
  commitNumber,
  errorText,
  initialActivity,
  relayText,
  statusLine,
  timeOfDay,
  type AuditEntry,
  type McpSettings,
  type McpStatus,
} from "./agentIntegration";
import { AgentCliIntegrations } from "./AgentCliIntegrations";
import type { IntegrationStatus } from "./agentCliRows";
import { SettingsPageFrame } from "./SettingsPageFrame";

export const AUDIT_EVENT = "mcp-audit";

// The MCP server's settings, its state and the relay command, and the recent tool calls of agents.
// Changes are sent one after another in the order they were made. When one fails, the page shows
// what the core actually holds then (read again), not what it showed before: a failed start of the
// server still stores the new settings.
export default function AgentIntegrationSettingsPage() {
  const [settings, setSettings] = useState<McpSettings | null>(null);
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [activity, setActivity] = useState<AuditEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [rowsLoad, setRowsLoad] = useState<Promise<IntegrationStatus[]> | undefined>(undefined);
  const shown = useRef<McpSettings | null>(null);
  const writes = useRef<Promise<void>>(Promise.resolve());
  const latest = useRef(0);
  const mounted = useRef(true);

  const show = useCallback((next: McpSettings) => {
    shown.current = next;
    setSettings(next);
  }, []);

  const refreshStatus = useCallback(async () => {
    try {
      const next = await invoke<McpStatus>("mcp_status");
      if (mounted.current) setStatus(next);
    } catch {
      // The status line reads "Stopped" while none is known.
    }
  }, []);

  const readActivity = useCallback(() => {
    invoke<AuditEntry[]>("mcp_audit_log").then(
      (entries) => mounted.current && setActivity(initialActivity(entries)),
      () => undefined,
    );
  }, []);
  useEventsLost([AUDIT_EVENT], readActivity);

  // The four requests go out at once; the Agent CLIs card takes the answer of its own when it is shown.
  useEffect(() => {
    mounted.current = true;
    invoke<McpSettings>("mcp_get_settings").then(
      (loaded) => mounted.current && show(loaded),
      (failure: unknown) => mounted.current && setError(errorText(failure)),
    );
    void refreshStatus();
    const rows = invoke<IntegrationStatus[]>("mcp_integrations_status");
    // Settings that cannot be read show no card to take the answer: its failure is not left unhandled.
    rows.catch(() => undefined);
    setRowsLoad(rows);
    readActivity();
    let stop: (() => void) | null = null;
    listen<AuditEntry>(AUDIT_EVENT, (entry) => setActivity((current) => addActivity(current, entry))).then(
      (unlisten) => {
        if (mounted.current) stop = unlisten;
        else unlisten();
      },
      () => undefined,
    );
    return () => {
      mounted.current = false;
      stop?.();
    };
  }, [show, refreshStatus, readActivity]);

  const change = (patch: Partial<McpSettings>) => {
    const before = shown.current;
    if (!before) return;
    const merged = { ...before, ...patch };
    show(merged);
    const ticket = ++latest.current;
    writes.current = writes.current.then(async () => {
      try {
        const stored = await invoke<McpSettings>("mcp_set_settings", { settings: merged });
        if (!mounted.current) return;
        if (ticket === latest.current) {
          show(stored);
          setError(null);
        }
      } catch (failure) {
        if (!mounted.current) return;
        setError(errorText(failure));
        try {
          const stored = await invoke<McpSettings>("mcp_get_settings");
          if (mounted.current && ticket === latest.current) show(stored);
        } catch {
          if (mounted.current && ticket === latest.current) show(before);
        }
      }
      await refreshStatus();
    });
  };

  const relay = relayText(status);
  const copy = async () => {
    try {
      await clipboard.writeText(relay);
    } catch {
      return;
    }
    setCopied(true);
    setTimeout(() => mounted.current && setCopied(false), COPIED_MS);
  };

  return (
    <SettingsPageFrame pageId="agent-integration">
      {error !== null ? (
        <p role="alert" className="font-bold text-red-500" data-testid="mcp-settings-error">
          {error}
        </p>
      ) : null}
      {settings ? (
        <>
          <Card title="MCP server">
            <div className="flex flex-col gap-4">
              <Switch id="mcp-enabled" label="Enable MCP server" checked={settings.enabled} onCheckedChange={(enabled) => change({ enabled })} />
              <p className="text-sm" data-testid="mcp-status-line">
                {statusLine(status)}
              </p>
              <Switch
                id="mcp-inject"
                label="Inject into sessions"
                description="Agents started in Corvexa get the server automatically, so they can spawn sub-agents without any setup."
                checked={settings.injectIntoSessions}
                onCheckedChange={(injectIntoSessions) => change({ injectIntoSessions })}
              />
              {relay !== "" ? (
                <div>
                  <Label htmlFor="mcp-relay-command">Relay command (for other MCP clients)</Label>
                  <div className="flex items-start gap-2">
                    <code id="mcp-relay-command" className="edge block flex-1 rounded-sm p-2 font-mono text-xs break-all" data-testid="mcp-relay-command">
                      {relay}
                    </code>
                    <Button variant="secondary" onClick={() => void copy()}>
                      {copied ? "Copied" : "Copy"}
                    </Button>
                  </div>
                </div>
              ) : null}
            </div>
          </Card>
          <Card title="Security">
            <Switch
              id="mcp-approval"
              label="Require approval"
              description="Agents outside Corvexa must be approved before changing projects, and commands added by agents must be trusted before they run."
              checked={settings.requireApproval}
              onCheckedChange={(requireApproval) => change({ requireApproval })}
            />
          </Card>
          <Card title="Sub-agents">
            <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
              {NUMBER_FIELDS.map((field) => (
                <div key={field.id}>
                  <Label htmlFor={field.id}>{field.label}</Label>
                  <NumberCommitInput
                    id={field.id}
                    min={field.minimum}
                    step={1}
                    fullWidth
                    value={settings[field.key]}
                    onCommit={(text) => {
                      const current = shown.current?.[field.key] ?? settings[field.key];
                      const value = commitNumber(text, field.minimum, current);
                      if (value !== current) change({ [field.key]: value });
                      return value;
                    }}
                  />
                  <p className="mt-1 text-xs text-gray-500 dark:text-ink-mute">{field.help}</p>
                </div>
              ))}
            </div>
          </Card>
          {rowsLoad ? <AgentCliIntegrations load={rowsLoad} onLoadError={setError} /> : null}
          <Card title="Recent activity">
            {activity.length === 0 ? (
              <p className="text-sm text-gray-500 dark:text-ink-mute">No agent activity yet.</p>
            ) : (
              <table className="w-full text-left text-sm" data-testid="mcp-activity">
                <thead>
                  <tr>
                    <th>Time</th>
                    <th>Caller</th>
                    <th>Tool</th>
                    <th>Result</th>
                    <th>Summary</th>
                  </tr>
                </thead>
                <tbody>
                  {activity.map((entry, index) => (
                    <tr key={`${entry.at}-${index}`}>
                      <td className="whitespace-nowrap pr-2">{timeOfDay(entry.at)}</td>
                      <td className="pr-2">{entry.caller}</td>
                      <td className="pr-2 font-mono">{entry.tool}</td>
                      <td className="pr-2">
                        <Badge variant={entry.ok ? "success" : "error"}>{entry.ok ? "ok" : "fail"}</Badge>
                      </td>
                      <td className="break-words">{entry.summary}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Card>
        </>
      ) : null}
    </SettingsPageFrame>
  );
}
