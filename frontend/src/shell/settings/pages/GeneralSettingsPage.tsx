import { Card } from "@/components/layout";
import { Checkbox, Label, Select } from "@/components/forms";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { toolOptions } from "@/pages/registry";
import { useTools } from "@/shell/tools/ToolsContext";
import { booleanOr, normalizeDefaultTool, saveAppSettings, useAppSettings } from "@/state/settings";
import { forgetPageStates } from "@/state/usePersistentState";
import { SettingsPageFrame } from "./SettingsPageFrame";

export default function GeneralSettingsPage() {
  const settings = useAppSettings();
  const clipboard = useClipboardDetection();
  const tools = useTools();
  return (
    <SettingsPageFrame pageId="general">
      <Card title="General">
        <div className="flex flex-col gap-4">
          <div>
            <Label htmlFor="default-tool">Default Tool:</Label>
            <Select
              id="default-tool"
              fullWidth
              value={normalizeDefaultTool(settings.defaultTool)}
              onChange={(event) => saveAppSettings({ defaultTool: event.target.value })}
            >
              {toolOptions(tools).map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </Select>
          </div>
          <Checkbox
            id="auto-save"
            label="Auto-save work in progress"
            checked={booleanOr(settings.autoSave, true)}
            onChange={(event) => {
              saveAppSettings({ autoSave: event.target.checked });
              if (!event.target.checked) forgetPageStates();
            }}
          />
          <Checkbox
            id="show-notifications"
            label="Show notifications"
            checked={booleanOr(settings.showNotifications, true)}
            onChange={(event) => saveAppSettings({ showNotifications: event.target.checked })}
          />
          <Checkbox
            id="clipboard-detect"
            label="Smart clipboard detection — suggest a tool when the clipboard holds JSON, JWTs, timestamps, … (runs locally, nothing leaves your machine)"
            checked={clipboard.enabled}
            onChange={(event) => clipboard.setEnabled(event.target.checked)}
          />
        </div>
      </Card>
    </SettingsPageFrame>
  );
}
