// The name of a pressed key as every handler of the page reads it. WebKitGTK names the key of
// Shift+Tab "Unidentified": a keyboard sends it as X's ISO_Left_Tab, a key symbol of its own that
// the engine maps to no key name, though the event's code is "Tab" as in Chromium. Of the keys the
// page answers, pressed as a user types them, it is the only one so named; a handler that waited for
// "Tab" let the engine's own backward move run, out of the dialog in front.
export function keyName(event: { key: string; code: string }): string {
  return event.key === "Unidentified" && event.code === "Tab" ? "Tab" : event.key;
}
