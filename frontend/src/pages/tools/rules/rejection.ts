// How the network pages word a rejected call: a plain text as it is, an error by its message,
// anything else as the action's own fallback.
export function rejectionText(error: unknown, fallback: string): string {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}
