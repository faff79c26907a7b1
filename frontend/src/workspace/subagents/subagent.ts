// What a sub-agent's session page shows of it: its result in words, its saved terminal output as
// text, and whether opening its page counts as the user having seen it.
import type { SessionView } from "@/providers/workspace";

/** "Done", "Failed" or "No result reported yet", with the summary when there is one. */
export function resultText(session: SessionView): { label: string; summary: string | null; tone: "ok" | "err" | "dim" } {
  const result = session.subagent?.result;
  if (!result) return { label: "No result reported yet", summary: null, tone: "dim" };
  const summary = result.summary?.trim() ? result.summary : null;
  return result.status === "done" ? { label: "Done", summary, tone: "ok" } : { label: "Failed", summary, tone: "err" };
}

/** A finished sub-agent that nobody acknowledged yet. */
export function needsAcknowledgement(session: SessionView): boolean {
  const info = session.subagent;
  return !!info && !!info.finishedAt && !info.acknowledgedAt;
}

// Escape sequences (CSI with its parameters, OSC up to BEL or ST, two-byte escapes) and the
// control characters a terminal would act on rather than show.
const ESCAPES = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-_]|[\u0000-\u0008\u000b-\u001f\u007f]/g;

/** The saved output (base64 of raw terminal bytes) as readable text: UTF-8, escapes removed, CR LF as LF. */
export function savedOutputText(base64: string): string {
  if (!base64) return "";
  let bytes: Uint8Array;
  try {
    bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  } catch {
    return "";
  }
  const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  return text.replace(/\r\n/g, "\n").replace(ESCAPES, "").replace(/\s+$/u, "");
}

/** The last `max` characters, so a long log stays readable on the page. */
export function tailOf(text: string, max: number): { text: string; cut: boolean } {
  return text.length <= max ? { text, cut: false } : { text: text.slice(text.length - max), cut: true };
}
