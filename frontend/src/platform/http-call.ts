// One call to the test host's bridge, as a value either way: run on the page's thread for an
// ordinary call and in invoke.worker.ts for a large one.

export interface CallRequest {
  url: string;
  headers: Record<string, string>;
  cmd: string;
  args: Record<string, unknown>;
}

/** The answer's body, or why there is none: the bridge was not reached, or its answer had no result. */
export type CallAnswer =
  | { kind: "body"; body: { ok?: unknown; err?: string } }
  | { kind: "unreachable"; error: string }
  | { kind: "no-result"; status: number };

export async function postCall({ url, headers, cmd, args }: CallRequest): Promise<CallAnswer> {
  let response: Response;
  try {
    response = await fetch(url, {
      method: "POST",
      headers: { ...headers, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
  } catch (e) {
    return { kind: "unreachable", error: String(e) };
  }
  try {
    return { kind: "body", body: (await response.json()) as { ok?: unknown; err?: string } };
  } catch {
    return { kind: "no-result", status: response.status };
  }
}

/** A call with a text argument of this many UTF-16 code units or more goes through a worker. */
export const WORKER_CALL_CHARS = 1024 * 1024;

export function isLargeCall(args: Record<string, unknown>): boolean {
  return Object.values(args).some((value) => typeof value === "string" && value.length >= WORKER_CALL_CHARS);
}
