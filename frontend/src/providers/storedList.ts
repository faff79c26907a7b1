// Lists kept as JSON arrays in local storage: a write failure keeps the in-memory list for this
// session.
export function writeStoredArray(key: string, list: readonly unknown[]): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // Kept in memory only.
  }
}
