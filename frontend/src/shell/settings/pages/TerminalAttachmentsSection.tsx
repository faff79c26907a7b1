// Where pasted attachments are saved and how long they are kept. Changes are saved at once; the
// next paste and the next start read them.
import { useState } from "react";
import { Button, Label, NumberCommitInput, Select } from "@/components/forms";
import { Card } from "@/components/layout";
import { invoke } from "@/platform";
import { normalizeAttachmentSettings, saveAppSettings, useAppSettings, type AttachmentSettings } from "@/state/settings";

/** The committed retention: a whole number of days, at least 0; anything unreadable keeps for ever. */
export function committedRetentionDays(text: string): number {
  const days = Math.floor(Number(text));
  return Number.isFinite(days) ? Math.max(0, days) : 0;
}

export function purgeResultText(removed: number): string {
  return `Removed ${removed} saved attachment${removed === 1 ? "" : "s"}.`;
}

export function TerminalAttachmentsSection() {
  const settings = normalizeAttachmentSettings(useAppSettings().attachments);
  const [purgeMessage, setPurgeMessage] = useState<string | null>(null);
  const [purging, setPurging] = useState(false);

  const change = (patch: Partial<AttachmentSettings>) => saveAppSettings({ attachments: { ...settings, ...patch } });

  const purge = async () => {
    setPurging(true);
    try {
      // Retention 0 keeps files for ever at start-up; asked for by hand, it clears everything a day old.
      const removed = await invoke<number>("attachment_purge", { maxAgeDays: settings.retentionDays || 1 });
      setPurgeMessage(purgeResultText(removed));
    } catch (error) {
      setPurgeMessage(`Purge failed: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setPurging(false);
    }
  };

  return (
    <Card title="Terminal Attachments">
      <div className="flex flex-col gap-6">
        <p className="text-sm text-gray-600 dark:text-ink-mute">
          Files dropped, pasted or attached to a terminal or agent session are inserted into the prompt as paths. Files from disk are referenced
          in place; pasted clipboard content (screenshots, copied images) is saved first.
        </p>
        <div>
          <Label htmlFor="attachment-storage">Save pasted attachments to:</Label>
          <Select
            id="attachment-storage"
            fullWidth
            value={settings.storage}
            onChange={(event) => change({ storage: event.target.value === "project" ? "project" : "appData" })}
          >
            <option value="appData">App data folder (default)</option>
            <option value="project">Project folder (.corvexa/attachments, git-ignored) — for agents that only read inside the workspace, e.g. Gemini CLI</option>
          </Select>
        </div>
        <div>
          <Label htmlFor="attachment-retention">Delete saved attachments after (days, 0 = keep):</Label>
          <NumberCommitInput
            id="attachment-retention"
            min={0}
            step={1}
            value={settings.retentionDays}
            onCommit={(text) => {
              const days = committedRetentionDays(text);
              change({ retentionDays: days });
              return days;
            }}
          />
        </div>
        <div className="flex items-center gap-3">
          <Button variant="secondary" disabled={purging} onClick={() => void purge()}>
            Purge old attachments now
          </Button>
          {purgeMessage && (
            <span className="text-sm" role="status" data-testid="attachment-purge-result">
              {purgeMessage}
            </span>
          )}
        </div>
      </div>
    </Card>
  );
}
