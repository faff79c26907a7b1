// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { SessionView } from "@/providers/workspace";
import { needsAcknowledgement, resultText, savedOutputText, tailOf } from "./subagent";

const sub = (extra: Partial<NonNullable<SessionView["subagent"]>> = {}): SessionView => ({
  id: "s",
  projectId: "p",
  kind: "agent",
  name: "Sub",
  createdAt: "2026-01-01T00:00:00+00:00",
  subagent: { parentSessionId: "a", pinned: false, launched: true, ...extra },
});

describe("sub-agent page texts", () => {
  it.each([
    ["no result", sub(), { label: "No result reported yet", summary: null, tone: "dim" }],
    ["done with a summary", sub({ result: { status: "done", summary: "all green" } }), { label: "Done", summary: "all green", tone: "ok" }],
    ["failed, blank summary", sub({ result: { status: "failed", summary: "  " } }), { label: "Failed", summary: null, tone: "err" }],
  ])("the result: %s", (_name, session, expected) => {
    expect(resultText(session)).toEqual(expected);
  });

  it.each([
    ["running", sub(), false],
    ["finished", sub({ finishedAt: "2026-01-01T01:00:00+00:00" }), true],
    ["finished and seen", sub({ finishedAt: "2026-01-01T01:00:00+00:00", acknowledgedAt: "2026-01-01T02:00:00+00:00" }), false],
  ])("acknowledging: %s", (_name, session, expected) => {
    expect(needsAcknowledgement(session)).toBe(expected);
  });

  it("a terminal session is never acknowledged", () => {
    expect(needsAcknowledgement({ ...sub(), subagent: null })).toBe(false);
  });

  it.each([
    ["", ""],
    [btoa("abc"), "abc"],
    [btoa("\u001b[1;32mgreen\u001b[0m\r\nnext line\u0007  \r\n"), "green\nnext line"],
    [btoa("\u001b]0;title\u0007shown"), "shown"],
    [btoa(String.fromCharCode(0xc3, 0xa9)), "\u00e9"],
    ["not base64!", ""],
  ])("saved output %s reads as text", (base64, expected) => {
    expect(savedOutputText(base64)).toBe(expected);
  });

  it("keeps the end of a long log", () => {
    expect(tailOf("abcdef", 3)).toEqual({ text: "def", cut: true });
    expect(tailOf("abc", 3)).toEqual({ text: "abc", cut: false });
  });
});
