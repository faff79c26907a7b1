// An agent session "a" of project "p" and its sub-agent "s", for tests of the sub-agent views.
import type { SessionView } from "@/providers/workspace";

export const parent: SessionView = { id: "a", projectId: "p", kind: "agent", name: "Claude Code", agentToolId: "claude", createdAt: "2026-01-01T00:00:00+00:00" };

export const child = (extra: Partial<NonNullable<SessionView["subagent"]>>): SessionView => ({
  id: "s",
  projectId: "p",
  kind: "agent",
  name: "Port tests",
  agentToolId: "claude",
  createdAt: "2026-01-01T00:01:00+00:00",
  subagent: { parentSessionId: "a", pinned: false, launched: true, title: "Port tests", ...extra },
});
