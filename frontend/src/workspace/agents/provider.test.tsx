import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { RECHECK_INTERVAL_MS, WorkspaceProvider, useWorkspace, type AgentProbe, type AgentTool } from "@/providers/workspace";
import { probeBadge } from "./display";

const tool = (id: string): AgentTool => ({ id, name: id, command: id, args: [], enabled: true, builtin: true });

// Answers that the test releases by hand, in any order.
function deferredAnswers() {
  const pending: Array<{ cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: Error) => void }> = [];
  return {
    pending,
    answer(cmd: string, args: Record<string, unknown>) {
      return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
    },
    take(cmd: string, toolId?: string) {
      const index = pending.findIndex((p) => p.cmd === cmd && (toolId === undefined || p.args.toolId === toolId));
      if (index < 0) throw new Error(`no pending ${cmd} ${toolId ?? ""}`);
      return pending.splice(index, 1)[0];
    },
  };
}

let workspace: ReturnType<typeof useWorkspace>;
function Probes() {
  workspace = useWorkspace();
  return (
    <ul>
      {workspace.agentTools.map((t) => (
        <li key={t.id} data-testid={t.id}>
          {probeBadge(workspace.probes[t.id]).label}
          {workspace.probes[t.id]?.version ?? ""}
        </li>
      ))}
      <li data-testid="rechecking">{String(workspace.rechecking)}</li>
    </ul>
  );
}

function start(tools: AgentTool[]) {
  const answers = deferredAnswers();
  const core = installFakeCore((cmd, args) => {
    if (cmd === "agent_tools_list") return tools;
    if (cmd === "agent_tool_probe" || cmd === "agent_tools_recheck") return answers.answer(cmd, args);
    if (cmd.endsWith("_list") || cmd === "agent_activities") return cmd === "agent_activities" ? {} : [];
    throw new Error(`Command ${cmd} not found`);
  });
  render(
    <WorkspaceProvider>
      <Probes />
    </WorkspaceProvider>,
  );
  return { core, answers };
}

const text = (id: string) => screen.getByTestId(id).textContent;
const ready = (version?: string): AgentProbe => (version ? { status: "ready", version } : { status: "ready" });

describe("agent tools in the workspace provider", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
  });
  afterEach(() => vi.useRealTimers());

  it("probes every tool at once at start and shows each as checking until it answers", async () => {
    const { answers } = start(["claude", "codex", "gemini", "opencode"].map(tool));
    await waitFor(() => expect(answers.pending.length).toBe(4));
    expect(["claude", "codex", "gemini", "opencode"].map(text)).toEqual(Array(4).fill("Checking…"));
    await act(async () => answers.take("agent_tool_probe", "codex").resolve(ready("0.9")));
    await act(async () => answers.take("agent_tool_probe", "gemini").reject(new Error("lost")));
    expect(text("codex")).toBe("Ready0.9");
    expect(text("gemini")).toBe("Unknown");
    expect(text("claude")).toBe("Checking…");
  });

  it("keeps only the newest answer of a tool", async () => {
    const { answers } = start([tool("claude")]);
    await waitFor(() => expect(answers.pending.length).toBe(1));
    const first = answers.take("agent_tool_probe");
    act(() => void workspace.probeTool("claude"));
    await waitFor(() => expect(answers.pending.length).toBe(1));
    const second = answers.take("agent_tool_probe");
    await act(async () => second.resolve({ status: "broken" }));
    await act(async () => first.resolve(ready("old")));
    expect(text("claude")).toBe("Broken");

    // A new probe makes the tool checking again until it answers.
    act(() => void workspace.probeTool("claude"));
    expect(text("claude")).toBe("Checking…");
  });

  it("throttles unforced rechecks, runs one at a time and drops answers of tools probed meanwhile", async () => {
    const { core, answers } = start([tool("claude"), tool("codex")]);
    await waitFor(() => expect(answers.pending.length).toBe(2));
    await act(async () => {
      answers.take("agent_tool_probe", "claude").resolve(ready("1"));
      answers.take("agent_tool_probe", "codex").resolve(ready("1"));
    });
    const rechecks = () => core.commands().filter((c) => c === "agent_tools_recheck").length;

    await act(() => workspace.recheckTools());
    expect(rechecks()).toBe(0); // the clock starts with the provider

    vi.setSystemTime(Date.now() + RECHECK_INTERVAL_MS);
    act(() => void workspace.recheckTools());
    await waitFor(() => expect(rechecks()).toBe(1));
    expect(text("rechecking")).toBe("true");
    await act(() => workspace.recheckTools(true));
    expect(rechecks()).toBe(1); // one in flight

    act(() => void workspace.probeTool("codex"));
    await act(async () => answers.take("agent_tools_recheck").resolve({ claude: ready("2"), codex: ready("2") }));
    expect(text("rechecking")).toBe("false");
    expect(text("claude")).toBe("Ready2"); // replaced without passing through checking
    expect(text("codex")).toBe("Checking…");
    await act(async () => answers.take("agent_tool_probe", "codex").resolve(ready("3")));
    expect(text("codex")).toBe("Ready3");

    vi.setSystemTime(Date.now() + 10_000);
    await act(() => workspace.recheckTools());
    expect(rechecks()).toBe(1);

    act(() => void workspace.recheckTools(true));
    await waitFor(() => expect(rechecks()).toBe(2));
    await act(async () => answers.take("agent_tools_recheck").reject(new Error("pool lost")));
    expect(text("claude")).toBe("Ready2");
    expect(text("rechecking")).toBe("false");
  });

  it("shows a failed list as the workspace error and probes nothing", async () => {
    const core = installFakeCore((cmd) => {
      if (cmd === "agent_tools_list") throw new Error("Cannot read agent-tools.json: denied");
      if (cmd === "agent_activities") return {};
      return [];
    });
    function ErrorText() {
      return <p data-testid="error">{useWorkspace().error ?? ""}</p>;
    }
    render(
      <WorkspaceProvider>
        <ErrorText />
      </WorkspaceProvider>,
    );
    await waitFor(() => expect(text("error")).toBe("Cannot read agent-tools.json: denied"));
    expect(core.commands()).not.toContain("agent_tool_probe");
  });

  it("replaces the list on setAgentTools", async () => {
    start([tool("claude")]);
    await waitFor(() => expect(screen.queryByTestId("claude")).not.toBeNull());
    act(() => workspace.setAgentTools([tool("claude"), tool("mine")]));
    expect(text("mine")).toBe("Checking…");
  });
});
