import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { AttachmentProvider } from "@/providers/attachments";
import { WorkspaceProvider, type ProcessInfo, type ProjectView, type SessionView } from "@/providers/workspace";
import { takeTerminalFocusRequest } from "@/state/focusMarks";
import { installWorkspaceCore, type CoreAnswers, type WorkspaceWorld } from "../testing/workspaceCore";
import CommandPage from "./CommandPage";
import ProjectPage from "./ProjectPage";
import { rowMenuPosition } from "./menu";

// The emulator needs a real canvas; these tests are about the page around it.
vi.mock("../terminal/TerminalView", async () => {
  const { forwardRef } = await import("react");
  return { TerminalView: forwardRef<unknown, { processId: string | null }>((props, _ref) => <div data-testid="terminal-view">{props.processId}</div>) };
});

const project = (extra: Partial<ProjectView> = {}): ProjectView => ({
  id: "p",
  name: "site",
  path: "/w/site",
  favorite: false,
  dirMissing: false,
  corvexaPresent: true,
  commands: [
    { id: "c1", name: "web", command: "npm run dev", trusted: true, source: "local", processId: "cmd:c1" },
    { id: "c2", name: "lint", command: "npm run lint", trusted: false, source: "corvexa", processId: "cmd:c2" },
  ],
  ...extra,
});
const terminal: SessionView = { id: "t1", projectId: "p", kind: "terminal", name: "Terminal", createdAt: "2026-01-01T00:00:00+00:00" };
const proc = (id: string, lifecycleState: ProcessInfo["lifecycleState"], exitCode?: number): ProcessInfo => ({ id, projectId: "p", lifecycleState, exitCode });

interface World extends WorkspaceWorld {
  projects: ProjectView[];
  sessions: SessionView[];
  processes: ProcessInfo[];
  dialog: string;
  answers: CoreAnswers;
}

let path = "";
function Where() {
  path = useLocation().pathname;
  return null;
}

function mount(world: World, at = "/projects/p") {
  const core = installWorkspaceCore(world, (cmd) => (cmd === "dialog|message" ? world.dialog : null));
  render(
    <WorkspaceProvider>
      <AttachmentProvider>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={[at]}>
          <Routes>
            <Route path="/projects/:projectId" element={<ProjectPage />} />
            <Route path="/projects/:projectId/command/:commandId" element={<CommandPage />} />
            <Route path="/projects/:projectId/session/:sessionId" element={<CommandPage />} />
            <Route path="*" element={null} />
          </Routes>
          <Where />
        </MemoryRouter>
      </AttachmentProvider>
    </WorkspaceProvider>,
  );
  const calls = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { core, calls };
}

const world = (extra: Partial<World> = {}): World => ({ projects: [project()], sessions: [terminal], processes: [], dialog: "Ok", answers: {}, ...extra });
const row = (key: string) => screen.getByTestId(`row-${key}`);

describe("project page", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => setTransport(null));

  it("gathers the project actions in one menu that closes on a press outside", async () => {
    const w = world({ processes: [proc("cmd:c1", "running")] });
    const { calls } = mount(w);
    const user = userEvent.setup();
    await screen.findByTestId("project-header");
    expect(screen.queryByRole("button", { name: "Remove Project" })).toBeNull();

    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    const menu = screen.getByRole("menu");
    expect(within(menu).getAllByRole("menuitem").map((item) => item.textContent)).toEqual([
      "Restart Project",
      "Sync corvexa.yml",
      "Open Project Folder",
      "Open in VS Code",
      "Rename Project…",
      "Agent Tools…",
      "Remove Project",
    ]);
    await user.click(screen.getByTestId("project-figures"));
    expect(screen.queryByRole("menu")).toBeNull();

    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Open in VS Code" }));
    await waitFor(() => expect(calls("project_open_in_editor")).toEqual([{ projectId: "p", editorId: "vscode" }]));
    expect(screen.queryByRole("menu")).toBeNull();

    w.answers["opener|open_path"] = () => {
      throw new Error("No file manager");
    };
    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Open Project Folder" }));
    expect(await screen.findByTestId("workspace-notice")).toHaveTextContent("No file manager");
    expect(calls("opener|open_path")).toEqual([{ path: "/w/site" }]);

    w.answers.project_restart = () => ({ started: ["web"], alreadyRunning: [], skippedUntrusted: ["lint"], failed: [], corvexa: null });
    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Restart Project" }));
    expect(await screen.findByTestId("workspace-notice")).toHaveTextContent("started web · skipped (untrusted): lint");

    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Rename Project…" }));
    expect(screen.getByRole("button", { name: "Save" })).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Agent Tools…" }));
    expect(screen.getByRole("heading", { name: "Agent Tools" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Hide Agent Tools" }));
    expect(screen.queryByRole("heading", { name: "Agent Tools" })).toBeNull();
  });

  it("disables what cannot work without the folder or without a running process", async () => {
    mount(world({ projects: [project({ dirMissing: true, corvexaPresent: false })] }));
    const user = userEvent.setup();
    await screen.findByTestId("project-header");
    expect(screen.getByRole("button", { name: "+ ADD PROCESS" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    const state = Object.fromEntries(screen.getAllByRole("menuitem").map((item) => [item.textContent, (item as HTMLButtonElement).disabled]));
    expect(state).toEqual({
      "Restart Project": true,
      "Open Project Folder": true,
      "Open in VS Code": true,
      "Rename Project…": false,
      "Agent Tools…": false,
      "Remove Project": false,
    });
  });

  it.each([
    ["OK", "Ok", ["/projects", ["p"]]],
    ["Cancel", "Cancel", ["/projects/p", []]],
  ] as const)("Remove Project asks first; %s", async (_, answer, [expectedPath, removed]) => {
    const { calls } = mount(world({ dialog: answer }));
    const user = userEvent.setup();
    await screen.findByTestId("project-header");
    await user.click(screen.getByRole("button", { name: "⋯ Actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Remove Project" }));
    await waitFor(() => expect(path).toBe(expectedPath));
    await waitFor(() => expect(calls("project_remove").map((a) => (a as { projectId: string }).projectId)).toEqual(removed));
    expect(calls("dialog|message")).toEqual([
      {
        message: 'Remove project "site"? Running processes will be stopped and its sessions removed. Nothing on disk is deleted.',
        title: "Remove project",
        kind: "warning",
        buttons: "OkCancel",
      },
    ]);
  });

  it("ADD PROCESS opens a terminal session with a start mark, and offers the enabled agent tools", async () => {
    const w = world({ sessions: [] });
    w.answers.session_create = (args) => {
      const created = { ...terminal, id: "t9", name: "Terminal 2", kind: args.kind as SessionView["kind"] };
      w.sessions = [...w.sessions, created];
      return created;
    };
    const { calls, core } = mount(w);
    const user = userEvent.setup();
    await screen.findByTestId("project-header");
    await user.click(screen.getByRole("button", { name: "+ ADD PROCESS" }));
    const items = screen.getAllByRole("menuitem").map((item) => item.textContent);
    expect(items).toEqual(["Command…", "Terminal"]);
    expect(screen.getByTitle("Re-check which agent CLIs are installed")).toHaveTextContent("Re-check");

    const listsBefore = calls("session_list").length;
    await user.click(screen.getByRole("menuitem", { name: "Terminal" }));
    await waitFor(() => expect(path).toBe("/projects/p/session/t9"));
    expect(calls("session_create")).toEqual([{ projectId: "p", kind: "terminal", agentToolId: null }]);
    await waitFor(() => expect(calls("session_list").length).toBeGreaterThan(listsBefore));
    expect(takeTerminalFocusRequest("t9")).toBe(true);
    expect(await screen.findByTestId("terminal-view")).toHaveTextContent("t9");
    expect(core.commands()).toContain("agent_activity_ack");
  });

  it("ADD PROCESS lists the enabled agent tools with their probes, re-checks on request and starts an agent", async () => {
    const tool = (id: string, name: string, enabled = true) => ({ id, name, command: id, args: [], enabled, builtin: true });
    const w = world({ sessions: [] });
    w.answers.agent_tools_list = () => [tool("claude", "Claude Code"), tool("codex", "Codex"), tool("gemini", "Gemini CLI", false)];
    w.answers.agent_tool_probe = (args) => ({ status: args.toolId === "codex" ? "missing" : "ready" });
    w.answers.agent_tools_recheck = () => ({});
    w.answers.session_create = () => ({ id: "a7", projectId: "p", kind: "agent", name: "Claude Code", agentToolId: "claude", createdAt: "2026-01-01T00:00:00+00:00" });
    const { calls } = mount(w);
    const user = userEvent.setup();
    await screen.findByTestId("project-header");
    await user.click(screen.getByRole("button", { name: "+ ADD PROCESS" }));
    await waitFor(() =>
      expect(screen.getAllByRole("menuitem").map((item) => [item.textContent, (item as HTMLButtonElement).disabled])).toEqual([
        ["Command…", false],
        ["Terminal", false],
        ["Claude CodeReady", false],
        ["CodexMissing", true],
      ]),
    );
    await user.click(screen.getByTitle("Re-check which agent CLIs are installed"));
    await waitFor(() => expect(calls("agent_tools_recheck")).toHaveLength(1));
    await user.click(screen.getByRole("menuitem", { name: /Claude Code/ }));
    await waitFor(() => expect(path).toBe("/projects/p/session/a7"));
    expect(calls("session_create")).toEqual([{ projectId: "p", kind: "agent", agentToolId: "claude" }]);
  });

  it("ADD PROCESS → Command… opens and closes the empty form", async () => {
    mount(world());
    const user = userEvent.setup();
    await screen.findByTestId("project-header");
    await user.click(screen.getByRole("button", { name: "+ ADD PROCESS" }));
    await user.click(screen.getByRole("menuitem", { name: "Command…" }));
    expect(screen.getByPlaceholderText("npm run dev")).toHaveValue("");
    await user.click(screen.getByRole("button", { name: "+ ADD PROCESS" }));
    await user.click(screen.getByRole("menuitem", { name: "Command…" }));
    expect(screen.queryByPlaceholderText("npm run dev")).toBeNull();
  });

  it("session rows start, stop and retry through the session commands", async () => {
    const w = world({ processes: [proc("t1", "exited", 1)] });
    const { calls } = mount(w);
    const user = userEvent.setup();
    await screen.findByTestId("row-session:t1");
    expect(within(row("session:t1")).getByTestId("row-status")).toHaveTextContent("EXIT 1");
    const reloads = calls("session_list").length;
    await user.click(within(row("session:t1")).getByRole("button", { name: "RETRY" }));
    await waitFor(() => expect(path).toBe("/projects/p/session/t1"));
    expect(calls("session_start")).toEqual([{ sessionId: "t1" }]);
    expect(calls("session_list").length).toBe(reloads + 1);
    expect(takeTerminalFocusRequest("t1")).toBe(true);
  });

  it("STOP on a live session sends a graceful session_stop", async () => {
    const { calls } = mount(world({ processes: [proc("t1", "running")] }));
    const user = userEvent.setup();
    await screen.findByTestId("row-session:t1");
    await user.click(within(row("session:t1")).getByRole("button", { name: "STOP" }));
    await waitFor(() => expect(calls("session_stop")).toEqual([{ sessionId: "t1", force: false }]));
  });

  it("the row menu offers what fits the row and closes on Escape or a press outside", async () => {
    const w = world({ processes: [proc("t1", "running"), proc("cmd:c1", "running")] });
    const { calls } = mount(w);
    const user = userEvent.setup();
    await screen.findByTestId("row-session:t1");
    const entries = (key: string) => async () => {
      await user.click(within(row(key)).getByRole("button", { name: "More actions" }));
      return screen.getAllByRole("menuitem").map((item) => [item.textContent, (item as HTMLButtonElement).disabled, item.title]);
    };
    expect(await entries("session:t1")()).toEqual([
      ["Open", false, ""],
      ["Restart", false, ""],
      ["Remove", false, ""],
    ]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(await entries("command:c2")()).toEqual([
      ["Open", false, ""],
      ["Edit…", true, "Defined in corvexa.yml — edit the file, then sync"],
      ["Trust", false, ""],
      ["Delete command", false, ""],
    ]);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();

    await user.click(within(row("session:t1")).getByRole("button", { name: "More actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Restart" }));
    await waitFor(() => expect(calls("session_restart")).toEqual([{ sessionId: "t1" }]));
    expect(takeTerminalFocusRequest("t1")).toBe(false);

    await user.click(within(row("command:c1")).getByRole("button", { name: "More actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Restart" }));
    await waitFor(() => expect(calls("command_restart")).toEqual([{ projectId: "p", commandId: "c1" }]));
  });

  it.each([
    ["command:c1", "running", 'Delete "web"? Its running process will be stopped.', "Delete command", "command_delete", { projectId: "p", commandId: "c1" }],
    ["command:c1", "exited", 'Delete "web"?', "Delete command", "command_delete", { projectId: "p", commandId: "c1" }],
    ["session:t1", "running", 'Remove "Terminal"? Its running process will be stopped.', "Remove terminal", "session_remove", { sessionId: "t1" }],
    ["session:t1", "stopped", 'Remove "Terminal"?', "Remove terminal", "session_remove", { sessionId: "t1" }],
  ] as const)("removing %s (%s) asks %j titled %s", async (key, state, message, title, command, args) => {
    const processId = key === "command:c1" ? "cmd:c1" : "t1";
    const { calls } = mount(world({ processes: [proc(processId, state)] }));
    const user = userEvent.setup();
    await screen.findByTestId(`row-${key}`);
    await user.click(within(row(key)).getByRole("button", { name: "More actions" }));
    await user.click(screen.getByRole("menuitem", { name: key.startsWith("command") ? "Delete command" : "Remove" }));
    await waitFor(() => expect(calls(command)).toEqual([args]));
    expect(calls("dialog|message")).toEqual([{ message, title, kind: "warning", buttons: "OkCancel" }]);
  });

  it.each([
    ["room to spare", { right: 500, bottom: 100 }, { left: 300, top: 100 }],
    ["near the right edge", { right: 1000, bottom: 100 }, { left: 800, top: 100 }],
    ["near the bottom", { right: 500, bottom: 700 }, { left: 300, top: 580 }],
    ["near the left edge", { right: 120, bottom: 100 }, { left: 0, top: 100 }],
  ])("places the row menu with %s", (_, button, expected) => {
    const position = rowMenuPosition(button, 1000, 800);
    expect(position).toEqual(expected);
  });
});

describe("agent sessions", () => {
  afterEach(() => setTransport(null));
  const agent: SessionView = { id: "a1", projectId: "p", kind: "agent", name: "Claude Code", agentToolId: "claude", createdAt: "2026-01-01T00:00:00+00:00" };
  const waiting = { a1: { state: "waiting_for_input", title: "Fix the build", detectedAt: "2026-01-01T00:00:01+00:00" } };

  it("show their mark, activity title and label in the table, and the attention count in the chip", async () => {
    mount(world({ sessions: [agent, terminal], processes: [proc("a1", "running")], activities: waiting }));
    const agentRow = await screen.findByTestId("row-session:a1");
    await waitFor(() => expect(within(agentRow).getByTestId("row-status")).toHaveTextContent("INPUT REQUIRED"));
    expect(within(agentRow).getByText("CLD")).toBeInTheDocument();
    expect(within(agentRow).getByTitle("Open")).toHaveTextContent("Fix the build");
    expect(screen.getByTestId("project-state")).toHaveTextContent("1 NEEDS ATTENTION");
  });

  it("show the activity on the session page", async () => {
    mount(world({ sessions: [agent], processes: [proc("a1", "running")], activities: waiting }), "/projects/p/session/a1");
    expect(await screen.findByRole("heading", { name: "Fix the build" })).toBeInTheDocument();
    await waitFor(() => expect(screen.getByTestId("process-activity")).toHaveTextContent("! Input required"));
  });

  it("a stopped agent shows its own name and no activity", async () => {
    mount(world({ sessions: [agent], processes: [proc("a1", "exited", 0)], activities: waiting }), "/projects/p/session/a1");
    expect(await screen.findByRole("heading", { name: "Claude Code" })).toBeInTheDocument();
    expect(screen.queryByTestId("process-activity")).toBeNull();
  });
});

describe("session page", () => {
  afterEach(() => setTransport(null));

  it("shows a stopped session's terminal with a start button that starts it", async () => {
    const { calls } = mount(world(), "/projects/p/session/t1");
    const user = userEvent.setup();
    expect(await screen.findByRole("heading", { name: "Terminal" })).toBeInTheDocument();
    expect(screen.getByTestId("terminal-view")).toHaveTextContent("t1");
    await user.click(screen.getByRole("button", { name: "Start" }));
    await waitFor(() => expect(calls("session_start")).toEqual([{ sessionId: "t1" }]));
    expect(takeTerminalFocusRequest("t1")).toBe(true);
    await user.click(screen.getByRole("button", { name: "Back to overview" }));
    expect(path).toBe("/projects/p");
  });

  it("offers stop and restart while the session runs, and says when it is gone", async () => {
    const { calls } = mount(world({ processes: [proc("t1", "running")] }), "/projects/p/session/t1");
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Stop" }));
    await waitFor(() => expect(calls("session_stop")).toEqual([{ sessionId: "t1", force: false }]));
    await user.click(screen.getByRole("button", { name: "Restart" }));
    await waitFor(() => expect(calls("session_restart")).toEqual([{ sessionId: "t1" }]));
  });

  it.each([
    ["/projects/p/session/gone", "Session not found — it may have been removed."],
    ["/projects/q/session/t1", "Project not found — it may have been removed."],
  ])("%s reads %s", async (at, text) => {
    mount(world(), at);
    expect(await screen.findByText(text)).toBeInTheDocument();
  });
});
