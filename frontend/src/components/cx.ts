// Joins class names, skipping the empty ones.
export function cx(...parts: unknown[]): string {
  return parts.filter((part): part is string => typeof part === "string" && part !== "").join(" ");
}

// Ids that link a label to its control when the caller gives none.
export function randomId(prefix: string): string {
  return prefix + Math.random().toString(36).slice(2, 11).padEnd(9, "0");
}
