// The app root's overlays, window-wide listeners and the attention notifier. The switcher's listener must be
// registered before ShortcutListener's, so it sees Ctrl+Tab and the history keys first.
import { AttentionNotifier } from "./attention/AttentionNotifier";
import { ClipboardSuggestion } from "./clipboard/ClipboardSuggestion";
import { FindInPage } from "./find/FindInPage";
import { CommandPalette } from "./palette/CommandPalette";
import { RecentPagesSwitcher } from "./recent/RecentPagesSwitcher";
import { ShortcutListener } from "./shortcuts/ShortcutListener";
import { ShortcutsHelp } from "./shortcuts/ShortcutsHelp";

export function KeyboardLayer() {
  return (
    <>
      <RecentPagesSwitcher />
      <ShortcutListener />
      <ClipboardSuggestion />
      <CommandPalette />
      <FindInPage />
      <ShortcutsHelp />
      <AttentionNotifier />
    </>
  );
}
