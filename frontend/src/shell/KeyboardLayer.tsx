// The app root's overlays, window-wide listeners and the attention notifier, in the order the
// application area holds them. The switcher sees Ctrl+Tab and the history keys before
// ShortcutListener whatever their order: it listens on the window in the capture phase, and
// ShortcutListener on the document, which the event reaches after the window.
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
      <FindInPage />
      <CommandPalette />
      <RecentPagesSwitcher />
      <ShortcutListener />
      <ShortcutsHelp />
      <ClipboardSuggestion />
      <AttentionNotifier />
    </>
  );
}
