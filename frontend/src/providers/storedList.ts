// Lists kept as JSON arrays in local storage, read defensively: anything but an array reads
// as empty, and a write failure keeps the in-memory list for this session.
export function readStoredArray(key: string): unknown[] {
  try {
    const text = window.localStorage.getItem(key);
    if (text === null) return [];
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

export function writeStoredArray(key: string, list: readonly unknown[]): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // Kept in memory only.
  }
}
