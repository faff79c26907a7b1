// @vitest-environment node
import { describe, expect, it } from "vitest";
import { takeTerminalFocusRequest } from "@/state/focusMarks";
import type { PaletteAction } from "./items";
import { runPaletteAction } from "./run";

function harness(fail?: string) {
  const log: string[] = [];
  let error: string | null = null;
  const ctx = {
    close: () => log.push("close"),
    navigate: (to: string) => log.push("navigate " + to),
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      log.push(`invoke ${cmd} ${JSON.stringify(args)}`);
      if (cmd === fail) throw new Error(`${cmd} failed`);
      return cmd === "session_create" ? { id: "new-session" } : null;
    },
    workspace: {
      run: async (action: () => Promise<unknown>) => {
        log.push("run");
        try {
          await action();
        } catch (e) {
          error = (e as Error).message;
        }
      },
      refresh: async () => void log.push("refresh"),
    },
  };
  return { ctx, log, error: () => error };
}

describe("runPaletteAction", () => {
  const steps: [PaletteAction, string[]][] = [
    [{ type: "navigate", to: "/skills?install=1" }, ["close", "navigate /skills?install=1"]],
    [{ type: "project-start", projectId: "p" }, ["close", "navigate /projects/p", "run", 'invoke project_start {"projectId":"p"}', "refresh"]],
    [{ type: "project-restart", projectId: "p" }, ["close", "navigate /projects/p", "run", 'invoke project_restart {"projectId":"p"}', "refresh"]],
    [{ type: "project-stop", projectId: "p" }, ["close", "navigate /projects/p", "run", 'invoke project_stop {"projectId":"p"}']],
    [
      { type: "new-terminal", projectId: "p" },
      ["close", "run", 'invoke session_create {"projectId":"p","kind":"terminal","agentToolId":null}', "refresh", "navigate /projects/p/session/new-session"],
    ],
    [
      { type: "new-agent", projectId: "p", agentToolId: "claude" },
      ["close", "run", 'invoke session_create {"projectId":"p","kind":"agent","agentToolId":"claude"}', "refresh", "navigate /projects/p/session/new-session"],
    ],
  ];
  it.each(steps.map(([action, expected]) => [action.type, action, expected] as const))("%s runs its steps in order", async (_, action, expected) => {
    const { ctx, log } = harness();
    await runPaletteAction(action, ctx);
    expect(log).toEqual(expected);
  });

  it("asks the new session's terminal to take focus", async () => {
    const { ctx } = harness();
    await runPaletteAction({ type: "new-terminal", projectId: "p" }, ctx);
    expect(takeTerminalFocusRequest("new-session")).toBe(true);
  });

  it("a failed session still refreshes, does not navigate, and becomes the workspace error", async () => {
    const { ctx, log, error } = harness("session_create");
    await runPaletteAction({ type: "new-terminal", projectId: "p" }, ctx);
    expect(log).toEqual(["close", "run", 'invoke session_create {"projectId":"p","kind":"terminal","agentToolId":null}', "refresh"]);
    expect(error()).toBe("session_create failed");
  });
});
