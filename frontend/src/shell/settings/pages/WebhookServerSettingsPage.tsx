import { Card } from "@/components/layout";
import { Checkbox, Label, NumberCommitInput } from "@/components/forms";
import { booleanOr, normalizeWebhookPort, saveAppSettings, useAppSettings } from "@/state/settings";
import { SettingsPageFrame } from "./SettingsPageFrame";

export default function WebhookServerSettingsPage() {
  const settings = useAppSettings();
  return (
    <SettingsPageFrame pageId="webhook-server">
      <Card title="Webhook Server">
        <div className="flex flex-col gap-4">
          <div>
            <Label htmlFor="webhook-port">Default Port:</Label>
            <NumberCommitInput
              id="webhook-port"
              min={1024}
              max={65535}
              fullWidth
              value={normalizeWebhookPort(settings.webhookServerPort)}
              onCommit={(text) => {
                const port = normalizeWebhookPort(text);
                saveAppSettings({ webhookServerPort: port });
                return port;
              }}
            />
            <p className="mt-1 text-xs text-gray-500 dark:text-ink-mute">
              Port number for the webhook server (1024-65535). This setting persists across page navigation.
            </p>
          </div>
          <div>
            <Checkbox
              id="webhook-bind-all"
              label="Listen on all network interfaces (0.0.0.0)"
              checked={booleanOr(settings.webhookServerBindAllInterfaces, false)}
              onChange={(event) => saveAppSettings({ webhookServerBindAllInterfaces: event.target.checked })}
            />
            <p className="ml-6 mt-1 text-xs text-gray-500 dark:text-ink-mute">
              When unchecked, the server only accepts connections from localhost (127.0.0.1). Enable this to accept external
              connections for webhook testing.
            </p>
          </div>
        </div>
      </Card>
    </SettingsPageFrame>
  );
}
