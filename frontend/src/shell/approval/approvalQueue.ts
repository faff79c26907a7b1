// The queue of MCP approval requests the page was sent, oldest first: a repeated id is not added
// twice, and a request leaves when the core says it was resolved or the user answered it.

export interface ApprovalRequest {
  id: string;
  client: string;
  tool: string;
  summary: string;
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
