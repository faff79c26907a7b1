import { useState } from "react";
import { AgentCliIntegrations } from "./AgentCliIntegrations";
import { SettingsPageFrame } from "./SettingsPageFrame";

// The Agent Integration settings page: the agent programs' registrations of the MCP relay.
export default function AgentIntegrationSettingsPage() {
  const [error, setError] = useState<string | null>(null);
  return (
    <SettingsPageFrame pageId="agent-integration">
      {error !== null ? (
        <p role="alert" className="font-bold text-red-500">
          {error}
        </p>
      ) : null}
      <AgentCliIntegrations onLoadError={setError} />
    </SettingsPageFrame>
  );
}
