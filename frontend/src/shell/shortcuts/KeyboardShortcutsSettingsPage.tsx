import { Card } from "@/components/layout";
import { isMacPlatform } from "@/shell/platformInfo";
import { SettingsPageFrame } from "@/shell/settings/pages/SettingsPageFrame";
import { ShortcutList } from "./ShortcutsHelp";
import { shortcutGroups } from "./table";

export default function KeyboardShortcutsSettingsPage() {
  const mac = isMacPlatform();
  return (
    <SettingsPageFrame pageId="keyboard-shortcuts">
      {shortcutGroups().map(({ group, shortcuts }) => (
        <Card key={group} title={group}>
          <ShortcutList shortcuts={shortcuts} mac={mac} />
        </Card>
      ))}
    </SettingsPageFrame>
  );
}
