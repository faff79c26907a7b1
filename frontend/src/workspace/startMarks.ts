// When the user starts a process from a page, its terminal takes the focus once it runs; a mark
// older than this is stale (the start came from elsewhere, or never happened).
const MARK_LIFETIME_MS = 15000;
const marks = new Map<string, number>();

export function markStart(processId: string, now = Date.now()): void {
  marks.set(processId, now);
}

export function consumeStartMark(processId: string, now = Date.now()): boolean {
  const at = marks.get(processId);
  if (at === undefined) return false;
  marks.delete(processId);
  return now - at <= MARK_LIFETIME_MS;
}
