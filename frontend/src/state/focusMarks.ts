// Two one-slot requests between the shell and the process pages: "focus this terminal once it
// runs" and "the last navigation came from a key". Both expire so a stale request never fires.

export const TERMINAL_FOCUS_WINDOW_MS = 15_000;
export const KEYBOARD_MARK_WINDOW_MS = 1_000;

const terminalRequests = new Map<string, number>();
let keyboardMark: number | null = null;

export function requestTerminalFocus(processId: string, now = Date.now()): void {
  terminalRequests.set(processId, now);
}

export function takeTerminalFocusRequest(processId: string, now = Date.now()): boolean {
  const at = terminalRequests.get(processId);
  if (at === undefined) return false;
  terminalRequests.delete(processId);
  return now - at <= TERMINAL_FOCUS_WINDOW_MS;
}

export function markKeyboardNavigation(now = Date.now()): void {
  keyboardMark = now;
}

export function takeKeyboardNavigationMark(now = Date.now()): boolean {
  if (keyboardMark === null) return false;
  const at = keyboardMark;
  keyboardMark = null;
  return now - at <= KEYBOARD_MARK_WINDOW_MS;
}
