// Terminal settings: scroll-back length (or unlimited) and the shell for new terminals. Every
// change is saved and pushed to the core at once.
import { useEffect, useRef, useState } from "react";
import { Card } from "@/components/layout";
import { Checkbox, Label, NumberCommitInput, Select } from "@/components/forms";
import { invoke } from "@/platform";
import { applyTerminalSettings } from "@/shell/settings/corePushes";
import { SettingsPageFrame } from "@/shell/settings/pages/SettingsPageFrame";
import { TerminalAttachmentsSection } from "@/shell/settings/pages/TerminalAttachmentsSection";
import {
  DEFAULT_SCROLLBACK_LINES,
  MIN_SCROLLBACK_LINES,
  normalizeTerminalSettings,
  saveAppSettings,
  useAppSettings,
  type TerminalSettings,
} from "@/state/settings";

interface ShellInfo {
  id: string;
  label: string;
}

export default function TerminalSettingsPage() {
  const settings = normalizeTerminalSettings(useAppSettings().terminal);
  const [shells, setShells] = useState<ShellInfo[]>([]);
  const lastFinite = useRef(settings.scrollbackLines || DEFAULT_SCROLLBACK_LINES);
  if (settings.scrollbackLines !== 0) lastFinite.current = settings.scrollbackLines;
  const unlimited = settings.scrollbackLines === 0;

  useEffect(() => {
    invoke<ShellInfo[]>("terminal_list_shells").then(setShells, () => setShells([]));
  }, []);

  const change = (patch: Partial<TerminalSettings>) => {
    const next = normalizeTerminalSettings({ ...settings, ...patch });
    saveAppSettings({ terminal: next });
    void applyTerminalSettings(next);
  };

  return (
    <SettingsPageFrame pageId="terminal">
      <Card title="Terminal">
        <div className="flex flex-col gap-6">
          <div>
            <Label htmlFor="terminal-scrollback">Terminal scrollback (lines):</Label>
            <div className="flex items-center gap-3">
              <NumberCommitInput
                id="terminal-scrollback"
                min={MIN_SCROLLBACK_LINES}
                step={1000}
                disabled={unlimited}
                value={lastFinite.current}
                onCommit={(text) => {
                  const parsed = Math.floor(Number(text));
                  const lines = Math.max(MIN_SCROLLBACK_LINES, Number.isFinite(parsed) ? parsed : 0);
                  change({ scrollbackLines: lines });
                  return lines;
                }}
              />
              <Checkbox
                label="Unlimited"
                checked={unlimited}
                onChange={(event) => change({ scrollbackLines: event.target.checked ? 0 : lastFinite.current })}
              />
            </div>
            <p className="mt-1 text-xs text-gray-500 dark:text-ink-mute">
              Output kept per terminal and agent session in projects, both on screen and when you switch back to a session. Unlimited keeps
              everything in memory for as long as the session runs. Applies to sessions opened after the change.
            </p>
          </div>
          {shells.length > 0 && (
            <div>
              <Label htmlFor="terminal-shell">Terminal shell:</Label>
              <Select
                id="terminal-shell"
                fullWidth
                value={settings.terminalShell ?? ""}
                onChange={(event) => change({ terminalShell: event.target.value || null })}
              >
                <option value="">System default</option>
                {shells.map((shell) => (
                  <option key={shell.id} value={shell.id}>
                    {shell.label}
                  </option>
                ))}
              </Select>
              <p className="mt-1 text-xs text-gray-500 dark:text-ink-mute">Applies to new terminals; open terminals keep their shell.</p>
            </div>
          )}
        </div>
      </Card>
      <TerminalAttachmentsSection />
    </SettingsPageFrame>
  );
}
