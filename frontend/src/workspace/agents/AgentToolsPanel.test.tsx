import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { WorkspaceProvider, useWorkspace, type AgentTool } from "@/providers/workspace";
import { AgentToolsPanel } from "./AgentToolsPanel";

const builtin = (id: string, name: string): AgentTool => ({ id, name, command: id, args: [], enabled: true, builtin: true });

function ErrorText() {
  return <p data-testid="error">{useWorkspace().error ?? ""}</p>;
}

function startPanel() {
  let tools: AgentTool[] = [builtin("claude", "Claude Code"), builtin("gemini", "Gemini CLI")];
  const core = installFakeCore((cmd, args) => {
    switch (cmd) {
      case "agent_tools_list":
        return tools;
      case "agent_tool_probe":
        return args.toolId === "gemini" ? { status: "missing" } : { status: "ready", version: "2.0.1 (Claude Code)" };
      case "agent_tool_update": {
        const given = args.tool as AgentTool;
        if (given.command === "refuse-me") throw new Error(`No agent tool '${given.id}'`);
        tools = tools.map((t) => (t.id === given.id ? { ...given, builtin: t.builtin } : t));
        return tools;
      }
      case "agent_tool_add":
        if (String(args.name).trim() === "") throw new Error("Agent name and command are required");
        tools = [...tools, { id: "new-1", name: String(args.name), command: String(args.command), args: args.args as string[], enabled: true, builtin: false }];
        return tools;
      case "agent_tool_delete":
        if (args.toolId === "claude") throw new Error("Built-in agent tools cannot be deleted; disable them instead");
        tools = tools.filter((t) => t.id !== args.toolId);
        return tools;
      case "agent_activities":
        return {};
      default:
        return [];
    }
  });
  render(
    <WorkspaceProvider>
      <AgentToolsPanel />
      <ErrorText />
    </WorkspaceProvider>,
  );
  const row = (id: string) => within(document.querySelector(`[data-agent-tool="${id}"]`) as HTMLElement);
  const sent = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  return { core, row, sent };
}

describe("AgentToolsPanel", () => {
  it("shows each tool with its probe and saves a draft with split arguments and a null template", async () => {
    const { row, sent } = startPanel();
    await waitFor(() => expect(row("claude").getByText("Ready")).toBeTruthy());
    expect(row("claude").getByText("2.0.1 (Claude Code)")).toBeTruthy();
    expect(row("gemini").getByText("Missing")).toBeTruthy();
    expect(row("gemini").getByLabelText("Gemini CLI attachment template").getAttribute("placeholder")).toBe("@{escapedPath}");
    expect(row("claude").getByLabelText("Claude Code attachment template").getAttribute("placeholder")).toBe("{path}");
    expect(row("claude").queryByText("✕")).toBeNull();
    expect(row("claude").queryByText("Save")).toBeNull();

    fireEvent.change(row("claude").getByLabelText("Claude Code arguments"), { target: { value: "  --model   opus " } });
    fireEvent.change(row("claude").getByLabelText("Claude Code attachment template"), { target: { value: "  " } });
    fireEvent.change(row("claude").getByLabelText("Claude Code command"), { target: { value: "   " } });
    expect((row("claude").getByText("Save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(row("claude").getByLabelText("Claude Code command"), { target: { value: " /opt/claude " } });
    fireEvent.click(row("claude").getByText("Save"));
    await waitFor(() => expect(sent("agent_tool_update").length).toBe(1));
    expect(sent("agent_tool_update")[0].tool).toEqual({
      ...builtin("claude", "Claude Code"),
      command: "/opt/claude",
      args: ["--model", "opus"],
      attachmentTemplate: null,
    });
    await waitFor(() => expect(sent("agent_tool_probe").filter((a) => a.toolId === "claude").length).toBe(2));
    expect((row("claude").getByLabelText("Claude Code command") as HTMLInputElement).value).toBe("/opt/claude");
    expect(row("claude").queryByText("Save")).toBeNull();

    fireEvent.click(row("gemini").getByLabelText("Gemini CLI"));
    await waitFor(() => expect(sent("agent_tool_update").length).toBe(2));
    expect(sent("agent_tool_update")[1].tool).toMatchObject({ id: "gemini", enabled: false });
    await waitFor(() => expect((row("gemini").getByLabelText("Gemini CLI") as HTMLInputElement).checked).toBe(false));
  });

  it("adds a custom tool, probes it, and deletes it without asking", async () => {
    const { row, sent } = startPanel();
    await waitFor(() => expect(row("claude").getByText("Ready")).toBeTruthy());
    const add = screen.getByText("Add") as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Custom agent"), { target: { value: " Aider " } });
    fireEvent.change(screen.getByLabelText("Custom agent command"), { target: { value: " aider " } });
    fireEvent.change(screen.getByLabelText("Custom agent arguments"), { target: { value: "--yes  -q" } });
    expect(add.disabled).toBe(false);
    fireEvent.click(add);
    expect((screen.getByLabelText("Custom agent") as HTMLInputElement).value).toBe("");
    await waitFor(() => expect(row("new-1").getByText("Ready")).toBeTruthy());
    expect(sent("agent_tool_add")).toEqual([{ name: "Aider", command: "aider", args: ["--yes", "-q"] }]);
    expect(sent("agent_tool_probe").map((a) => a.toolId)).toEqual(["claude", "gemini", "new-1"]);

    fireEvent.click(row("new-1").getByLabelText("Delete Aider"));
    await waitFor(() => expect(document.querySelector('[data-agent-tool="new-1"]')).toBeNull());
    expect(sent("agent_tool_delete")).toEqual([{ toolId: "new-1" }]);
  });

  it("shows a refused change as the workspace error and the stored values again", async () => {
    const { row } = startPanel();
    await waitFor(() => expect(row("gemini").getByText("Missing")).toBeTruthy());
    fireEvent.change(row("gemini").getByLabelText("Gemini CLI command"), { target: { value: "refuse-me" } });
    fireEvent.click(row("gemini").getByText("Save"));
    await waitFor(() => expect(screen.getByTestId("error").textContent).toBe("No agent tool 'gemini'"));
    expect((row("gemini").getByLabelText("Gemini CLI command") as HTMLInputElement).value).toBe("gemini");
    expect(row("gemini").queryByText("Save")).toBeNull();
  });
});
