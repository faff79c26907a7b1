import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/forms";
import { Card } from "@/components/layout";
import { Badge } from "@/components/status";
import { invoke } from "@/platform";
import { MCP_BADGES, SKILL_BADGES, failureText, replaceRow, rowButtons, type BadgeTone, type IntegrationStatus } from "./agentCliRows";

const BADGE_VARIANT: Record<BadgeTone, "success" | "neutral" | "warning" | "error"> = {
  success: "success",
  neutral: "neutral",
  warning: "warning",
  error: "error",
};

interface RowState {
  busy: boolean;
  error: string | null;
}

// The "Agent CLIs" card of the Agent Integration page: one row per agent program with its MCP
// registration and skill states, installing, repairing and removing through the core. The rows
// are loaded once when the card is shown and then change only by the answers of row actions.
// `load` is that request when the page has already sent it (alongside its own, none waiting for
// another); without it the card sends it itself. `onLoadError` takes the text of a failed load (the
// page's error line); without it the card shows the text itself.
export function AgentCliIntegrations({ load, onLoadError }: { load?: Promise<IntegrationStatus[]>; onLoadError?: (text: string) => void }) {
  const [rows, setRows] = useState<IntegrationStatus[]>([]);
  const [rowStates, setRowStates] = useState<Record<string, RowState>>({});
  const [loadError, setLoadError] = useState<string | null>(null);
  const mounted = useRef(true);
  const reportLoadError = useRef(onLoadError);
  reportLoadError.current = onLoadError;

  useEffect(() => {
    mounted.current = true;
    (load ?? invoke<IntegrationStatus[]>("mcp_integrations_status"))
      .then((answer) => mounted.current && setRows(answer))
      .catch((failure) => {
        if (!mounted.current) return;
        const text = failureText(failure);
        if (reportLoadError.current) reportLoadError.current(text);
        else setLoadError(text);
      });
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const setRowState = (agentId: string, state: RowState) => setRowStates((all) => ({ ...all, [agentId]: state }));

  const act = async (agentId: string, command: "mcp_integration_install" | "mcp_integration_remove") => {
    setRowState(agentId, { busy: true, error: null });
    let error: string | null = null;
    try {
      const answer = await invoke<IntegrationStatus>(command, { agentId });
      if (mounted.current) setRows((all) => replaceRow(all, answer));
    } catch (failure) {
      error = failureText(failure);
    }
    if (mounted.current) setRowState(agentId, { busy: false, error });
  };

  return (
    <Card title="Agent CLIs">
      <div className="flex flex-col gap-4" data-testid="agent-cli-integrations">
        {loadError !== null ? (
          <p role="alert" className="font-bold text-red-500">
            {loadError}
          </p>
        ) : null}
        <p className="text-sm">
          Installing registers the server globally, so agents in a normal terminal can use it too (for example to register a project), and installs the{" "}
          <code className="font-mono">corvexa-subagents</code> skill.
        </p>
        {rows.map((row) => {
          const state = rowStates[row.agentId] ?? { busy: false, error: null };
          const buttons = rowButtons(row, state.busy);
          const mcp = MCP_BADGES[row.mcp];
          const skill = SKILL_BADGES[row.skill];
          return (
            <div key={row.agentId} className="edge rounded-sm p-3" data-testid={`integration-${row.agentId}`}>
              <div className="flex flex-wrap items-center gap-2">
                <span className="font-bold">{row.name}</span>
                <Badge variant={BADGE_VARIANT[mcp.tone]} data-testid="mcp-badge" className={mcp.tone === "neutral" ? "border border-gray-500/60" : undefined}>
                  {mcp.text}
                </Badge>
                <Badge variant={BADGE_VARIANT[skill.tone]} data-testid="skill-badge" className={skill.tone === "neutral" ? "border border-gray-500/60" : undefined}>
                  {skill.text}
                </Badge>
                <div className="ml-auto flex gap-2">
                  {buttons.install ? (
                    <Button
                      size="small"
                      variant={buttons.install.label === "Repair" ? "warning" : "primary"}
                      disabled={buttons.install.disabled}
                      onClick={() => void act(row.agentId, "mcp_integration_install")}
                    >
                      {buttons.install.label}
                    </Button>
                  ) : null}
                  {buttons.remove ? (
                    <Button size="small" variant="secondary" disabled={buttons.remove.disabled} onClick={() => void act(row.agentId, "mcp_integration_remove")}>
                      Remove
                    </Button>
                  ) : null}
                </div>
              </div>
              <p className="mt-1 font-mono text-xs break-all" data-testid="config-path">
                {row.configPath}
              </p>
              {row.detail ? (
                <p className="mt-1 text-sm" data-testid="row-detail">
                  {row.detail}
                </p>
              ) : null}
              {state.error !== null ? (
                <p role="alert" className="mt-1 font-bold text-red-500" data-testid="row-error">
                  {state.error}
                </p>
              ) : null}
            </div>
          );
        })}
      </div>
    </Card>
  );
}
