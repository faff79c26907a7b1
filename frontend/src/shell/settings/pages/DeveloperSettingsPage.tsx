import { useState } from "react";
import { Card } from "@/components/layout";
import { Button, Input } from "@/components/forms";
import { invoke } from "@/platform";
import { useAppInfo } from "@/shell/appInfo";
import { SettingsPageFrame } from "./SettingsPageFrame";

// Development builds only: opens the update window for a typed version.
export default function DeveloperSettingsPage() {
  const { version } = useAppInfo();
  const [typed, setTyped] = useState<string | null>(null);
  const value = typed ?? version ?? "";
  return (
    <SettingsPageFrame pageId="developer">
      <Card title="Developer tools">
        <div className="flex flex-col gap-3">
          <Input label="Update window version:" value={value} onChange={(event) => setTyped(event.target.value)} fullWidth />
          <div>
            <Button
              disabled={value.trim() === ""}
              onClick={() => invoke("open_update_window", { version: value.trim() }).catch((error: unknown) => console.error("Error opening update window:", error))}
            >
              Open update window
            </Button>
          </div>
          <p className="text-xs text-gray-500 dark:text-ink-mute">
            Opens the "Update available" window as if this version had been found. Download &amp; restart stays disabled unless the
            updater really has a newer version.
          </p>
        </div>
      </Card>
    </SettingsPageFrame>
  );
}
