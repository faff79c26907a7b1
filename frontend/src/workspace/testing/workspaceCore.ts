// A scripted core for tests of the workspace pages: the lists the workspace provider loads come
// from the given world (read at each call, so a test may change them), a command in `answers`
// answers first, and anything else goes to `otherwise` or answers null.
import type { Activity, AgentTool, ProcessInfo, ProjectView, SessionView } from "@/providers/workspace";
import { installFakeCore, type FakeCore } from "@/platform/testing/fakeCore";

export type CoreAnswers = Record<string, (args: Record<string, unknown>) => unknown>;

export interface WorkspaceWorld {
  projects?: ProjectView[];
  sessions?: SessionView[];
  processes?: ProcessInfo[];
  activities?: Record<string, Activity>;
  agentTools?: AgentTool[];
  answers?: CoreAnswers;
}

export function installWorkspaceCore(world: WorkspaceWorld, otherwise: (cmd: string, args: Record<string, unknown>) => unknown = () => null): FakeCore {
  return installFakeCore((cmd, args) => {
    const answer = world.answers?.[cmd];
    if (answer) return answer(args);
    switch (cmd) {
      case "project_list":
        return world.projects ?? [];
      case "session_list":
        return world.sessions ?? [];
      case "process_list":
        return world.processes ?? [];
      case "agent_activities":
        return world.activities ?? {};
      case "agent_tools_list":
        return world.agentTools ?? [];
      default:
        return otherwise(cmd, args);
    }
  });
}
