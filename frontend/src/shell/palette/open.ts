// Opening the command palette from elsewhere in the window: the event it listens to, and the key
// chord that opens it, as the search button on the home page shows it.
import { chordLabel, isMacPlatform } from "@/shell/platformInfo";

export const OPEN_COMMAND_PALETTE_EVENT = "corvexa:open-command-palette";

export function openCommandPalette(): void {
  window.dispatchEvent(new Event(OPEN_COMMAND_PALETTE_EVENT));
}

export function paletteShortcutLabel(mac = isMacPlatform()): string {
  return chordLabel("K", mac);
}
