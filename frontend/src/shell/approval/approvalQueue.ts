// The queue of MCP approval requests the page was sent, oldest first: a repeated id is not added
// twice, and a request leaves when the core says it was resolved or the user answered it.

export interface ApprovalRequest {
  id: string;
  client: string;
  tool: string;
  summary: string;
  // When the core put the request (milliseconds since the epoch, the same clock as the page's).
  askedAt?: number;
  // What the user should know about this caller, from the core (a client that never says it
  // interrupted a call, say).
  note?: string;
}

export function enqueue(queue: readonly ApprovalRequest[], request: ApprovalRequest): ApprovalRequest[] {
  return queue.some((entry) => entry.id === request.id) ? [...queue] : [...queue, request];
}

export function dequeue(queue: readonly ApprovalRequest[], id: string): ApprovalRequest[] {
  return queue.filter((entry) => entry.id !== id);
}

export function waitingText(queue: readonly ApprovalRequest[]): string | null {
  return queue.length > 1 ? `${queue.length - 1} more waiting` : null;
}

export function notificationBody(request: ApprovalRequest): string {
  return `${request.client}: ${request.summary}`;
}

// "5 s", "2 min 05 s": how long the agent has been held, never negative.
export function waitedText(askedAt: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - askedAt) / 1000));
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, "0")} s`;
}
