import { Card } from "@/components/layout";
import { Button, Label } from "@/components/forms";
import { DownloadIcon, RefreshIcon, UploadIcon } from "@/icons";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { useTheme } from "@/state/theme/ThemeProvider";
import { RESET_CONFIRM_TEXT, RESET_DONE_TEXT, exportSettings, importSettingsText, resetSettings, type SettingsSinks } from "../backup";
import { SettingsPageFrame } from "./SettingsPageFrame";

export default function BackupSettingsPage() {
  const { themeId, setThemeId, appearance, setAppearance } = useTheme();
  const clipboard = useClipboardDetection();
  const sinks: SettingsSinks = { setClipboardDetect: clipboard.setEnabled, setThemeId, setAppearance };
  return (
    <SettingsPageFrame pageId="backup">
      <Card title="Backup & Restore">
        <Label>Export or import your settings:</Label>
        <div className="flex flex-wrap gap-3">
          <Button
            variant="secondary"
            icon={DownloadIcon}
            onClick={() => exportSettings({ appearance, themeId, clipboardDetect: clipboard.enabled })}
          >
            Export Settings
          </Button>
          <label className="btn-type edge inline-flex cursor-pointer items-center gap-2 rounded-md border-cyan-600 px-[1.25rem] py-[11px] text-[0.75rem] text-cyan-600 hover:bg-cyan-500/10 focus-within:outline-2 focus-within:outline-offset-2 focus-within:outline-cyan-500 dark:border-cyan-500 dark:text-cyan-500">
            <UploadIcon size={14} />
            Import Settings
            <input
              type="file"
              accept=".json"
              className="sr-only"
              data-testid="import-settings-input"
              onChange={async (event) => {
                const file = event.target.files?.[0];
                // Cleared at once so that choosing the same file again imports it again.
                event.target.value = "";
                if (!file) return;
                window.alert(await importSettingsText(await file.text(), sinks));
              }}
            />
          </label>
        </div>
      </Card>
      <Card title="Reset">
        <p className="mb-4 text-sm text-gray-600 dark:text-ink-dim">Restore every setting to its default value.</p>
        <Button
          variant="danger"
          icon={RefreshIcon}
          onClick={async () => {
            if (!window.confirm(RESET_CONFIRM_TEXT)) return;
            await resetSettings(sinks);
            window.alert(RESET_DONE_TEXT);
          }}
        >
          Reset to Defaults
        </Button>
      </Card>
    </SettingsPageFrame>
  );
}
