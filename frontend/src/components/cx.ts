// Joins class names, skipping the empty ones.
export function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(" ");
}

// Ids that link a label to its control when the caller gives none.
export function randomId(prefix: string): string {
  return prefix + Math.random().toString(36).slice(2, 11).padEnd(9, "0");
}
