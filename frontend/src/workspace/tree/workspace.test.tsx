import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { AttachmentProvider } from "@/providers/attachments";
import { WorkspaceProvider, type ProcessInfo, type ProjectView, type SessionView } from "@/providers/workspace";
import { takeTerminalFocusRequest } from "@/state/focusMarks";
import { openDialogLayer } from "@/components/dialogStack";
import { aggregateState, agentBrand, lifecycleLabel, orderedProjects, processRows } from "./model";
import { EXPANDED_PROJECTS_KEY, SUBAGENT_GROUPS_KEY, groupSummary, isGroupOpen, menuPosition, readExpandedProjects, readSubagentGroups, startSummaryText, subagentStatus } from "./tree";
import { WorkspaceTree } from "./WorkspaceTree";

const project = (id: string, name: string, extra: Partial<ProjectView> = {}): ProjectView => ({ id, name, path: "/w/" + id, favorite: false, dirMissing: false, commands: [], ...extra });
const session = (id: string, kind: SessionView["kind"], extra: Partial<SessionView> = {}): SessionView => ({ id, projectId: "p", kind, name: id, createdAt: "2026-01-01T00:00:00Z", ...extra });
const proc = (id: string, lifecycleState: ProcessInfo["lifecycleState"], exitCode?: number): ProcessInfo => ({ id, projectId: "p", lifecycleState, exitCode });

describe("workspace rules", () => {
  it("orders favourites first, then by name ignoring case and accents", () => {
    const list = [project("1", "beta"), project("2", "Émile"), project("3", "alpha"), project("4", "zed", { favorite: true })];
    expect(orderedProjects(list).map((p) => p.name)).toEqual(["zed", "alpha", "beta", "Émile"]);
  });

  it.each([
    [["running", "stopped"], "running"],
    [["running", "stopping"], "stopping"],
    [["stopping", "starting"], "starting"],
    [["starting", "error"], "error"],
    [[], "stopped"],
  ] as const)("aggregate of %j is %s", (states, expected) => {
    expect(aggregateState(states.map((s, i) => proc(String(i), s)))).toBe(expected);
  });

  it.each([
    ["Not started", undefined],
    ["Failed to start", proc("x", "error")],
    ["Exited", proc("x", "exited", 0)],
    ["Exited (code 3)", proc("x", "exited", 3)],
    ["Stopping…", proc("x", "stopping")],
  ])("lifecycle label reads %s", (label, process) => expect(lifecycleLabel(process)).toBe(label));

  it("builds rows: agents, terminals, commands, each by name, with sub-agents nested oldest first", () => {
    const p = project("p", "P", {
      commands: [
        { id: "c2", name: "watch", command: "w", trusted: true, source: "local" },
        { id: "c1", name: "Build", command: "b", trusted: true, source: "local", processId: "pc1" },
      ],
    });
    const sessions = [
      session("t1", "terminal", { name: "zsh" }),
      session("a2", "agent", { name: "beta", agentToolId: "codex" }),
      session("a1", "agent", { name: "Alpha", agentToolId: "mine" }),
      session("s2", "agent", { name: "late", createdAt: "2026-01-02T00:00:00Z", subagent: { parentSessionId: "a1", pinned: false, launched: true, title: "Sub two" } }),
      session("s1", "agent", { name: "early", createdAt: "2026-01-01T12:00:00Z", subagent: { parentSessionId: "a1", pinned: false, launched: true } }),
      session("t0", "terminal", { name: "bash" }),
      session("other", "terminal", { projectId: "q" }),
    ];
    const tools = [{ id: "mine", name: "Mine", command: "/usr/bin/claude.exe", args: [], enabled: true, builtin: false }];
    const rows = processRows(p, sessions, { a2: "Refactor" }, tools);
    expect(rows.map((r) => [r.typeLabel, r.name, r.processId])).toEqual([
      ["CLD", "Alpha", "a1"],
      ["CDX", "Refactor", "a2"],
      ["TRM", "bash", "t0"],
      ["TRM", "zsh", "t1"],
      ["CMD", "Build", "pc1"],
      ["CMD", "watch", null],
    ]);
    expect(rows[0].children.map((r) => r.name)).toEqual(["early", "Sub two"]);
    expect(agentBrand({ agentToolId: "other" }, tools)).toBeNull();
  });
});

describe("tree display state", () => {
  beforeEach(() => localStorage.clear());
  it.each([
    ['["a", 1, "b"]', ["a", "b"]],
    ['{"a":true}', []],
    ["nope", []],
  ])("expanded projects from %s", (stored, expected) => {
    localStorage.setItem(EXPANDED_PROJECTS_KEY, stored);
    expect(readExpandedProjects()).toEqual(expected);
  });
  it.each([
    ['{"x":true,"y":false,"z":1}', { x: true, y: false }],
    ["[true]", {}],
    ["{", {}],
  ])("sub-agent groups from %s", (stored, expected) => {
    localStorage.setItem(SUBAGENT_GROUPS_KEY, stored);
    expect(readSubagentGroups()).toEqual(expected);
  });

  it.each([
    ["reported failure", { subagent: { parentSessionId: "a", pinned: false, launched: true, result: { status: "failed" as const } } }, proc("s", "running"), undefined, ["failed", true]],
    ["reported done", { subagent: { parentSessionId: "a", pinned: false, launched: true, result: { status: "done" as const } } }, undefined, undefined, ["done", true]],
    ["waiting", {}, proc("s", "running"), { state: "waiting_for_permission", detectedAt: "" }, ["waiting…", false]],
    ["idle while live", {}, proc("s", "running"), { state: "completed", detectedAt: "" }, ["idle", false]],
    ["working", {}, proc("s", "starting"), undefined, ["working", false]],
    ["crashed", {}, proc("s", "exited", 1), undefined, ["failed", true]],
    ["never launched", { subagent: { parentSessionId: "a", pinned: false, launched: false } }, undefined, undefined, ["idle", false]],
    ["stopped", {}, proc("s", "exited", 0), undefined, ["stopped", true]],
    ["stopped on request with the signal's code", {}, proc("s", "stopped", 143), undefined, ["stopped", true]],
  ])("sub-agent status when %s", (_, extra, process, activity, [label, finished]) => {
    const status = subagentStatus(session("s", "agent", extra), process, activity);
    expect([status.label, status.finished]).toEqual([label, finished]);
  });

  it("summarises groups and opens them unless all children finished, a stored choice winning", () => {
    const status = (row: { key: string }) => ({ label: row.key, tone: "ok" as const, finished: row.key !== "working", attention: false });
    const rows = [{ key: "done" }, { key: "done" }, { key: "failed" }] as never[];
    const summary = groupSummary(rows, status);
    expect(summary).toMatchObject({ total: 3, done: 2, allFinished: true, text: "3 sub-agents · 2 done" });
    expect(groupSummary([{ key: "working" }] as never[], status).text).toBe("1 sub-agent · 0 done");
    expect(isGroupOpen({}, "p", true)).toBe(false);
    expect(isGroupOpen({}, "p", false)).toBe(true);
    expect(isGroupOpen({ p: true }, "p", true)).toBe(true);
  });

  it("places menus inside the window and words start summaries", () => {
    expect(menuPosition(1000, 700, 1100, 800, 400)).toEqual({ left: 870, top: 400 });
    expect(menuPosition(10, 20, 1100, 800, 180)).toEqual({ left: 10, top: 20 });
    // A window narrower than the menu's room, or shorter than the project menu: pinned to the corner.
    expect(menuPosition(150, 300, 200, 350, 400)).toEqual({ left: 0, top: 0 });
    expect(startSummaryText({ started: ["web", "api"], skippedUntrusted: ["x"], failed: ["a: no", "b: no"] })).toBe(
      "started web, api · skipped (untrusted): x · failed: a: no; b: no",
    );
    expect(startSummaryText({ corvexa: { added: ["lint"], removed: ["old"] } })).toBe("corvexa.yml: imported lint; removed old — review & trust before running");
    expect(startSummaryText({})).toBe("Nothing to start");
  });
});

let path = "";
function Probe() {
  path = useLocation().pathname;
  return null;
}
const mountTree = () =>
  render(
    <WorkspaceProvider>
      <AttachmentProvider>
        <MemoryRouter future={ROUTER_FUTURE}>
          <WorkspaceTree />
          <Probe />
        </MemoryRouter>
      </AttachmentProvider>
    </WorkspaceProvider>,
  );

describe("WorkspaceTree", () => {
  afterEach(() => setTransport(null));

  it("without projects offers Add Project, which picks a folder, adds it and opens it", async () => {
    const core = installFakeCore({
      "dialog|open": () => "/home/me/site",
      project_add: () => ({ id: "new", name: "site", path: "/home/me/site", favorite: false, dirMissing: false, commands: [] }),
    });
    const user = userEvent.setup();
    mountTree();
    expect(screen.getByText("No projects yet.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Add Project" }));
    await waitFor(() => expect(path).toBe("/projects/new"));
    expect(core.calls.find((c) => c.cmd === "dialog|open")?.args).toEqual({ options: { directory: true, multiple: false, title: "Choose project folder" } });
    expect(core.calls.find((c) => c.cmd === "project_add")?.args).toEqual({ path: "/home/me/site" });
  });

  it("logs a failed add and stays put; a cancelled picker does nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let answer: string | null = null;
    const core = installFakeCore({ "dialog|open": () => answer, project_add: () => { throw new Error("not a folder"); } });
    const user = userEvent.setup();
    mountTree();
    await user.click(screen.getByRole("button", { name: "Add Project" }));
    await waitFor(() => expect(core.commands()).toContain("dialog|open"));
    expect(core.commands()).not.toContain("project_add");
    answer = "/x";
    await user.click(screen.getByRole("button", { name: "Add Project" }));
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to add project:", expect.anything()));
    expect(path).toBe("/");
    error.mockRestore();
  });

  it("opens the project the core kept when its corvexa.yml failed to import, and reloads the lists", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let listed: ProjectView[] = [];
    const core = installFakeCore({
      "dialog|open": () => "/home/me/broken",
      project_list: () => listed,
      project_add: () => {
        listed = [project("kept", "broken")];
        throw new Error("Invalid corvexa.yml: duplicate key a");
      },
    });
    const user = userEvent.setup();
    mountTree();
    await user.click(screen.getByRole("button", { name: "Add Project" }));
    await waitFor(() => expect(path).toBe("/projects/kept"));
    expect(await screen.findByText("broken")).toBeInTheDocument();
    expect(screen.queryByText("No projects yet.")).not.toBeInTheDocument();
    expect(core.commands().filter((c) => c === "project_list").length).toBeGreaterThanOrEqual(2);
    error.mockRestore();
  });
});

describe("WorkspaceTree session entries", () => {
  afterEach(() => setTransport(null));
  beforeEach(() => localStorage.setItem(EXPANDED_PROJECTS_KEY, '["p"]'));
  const mountWith = (extra: Partial<ProjectView>, processes: ProcessInfo[]) => {
    let sessions = [session("t1", "terminal", { name: "Terminal" })];
    const core = installFakeCore({
      project_list: () => [project("p", "site", extra)],
      session_list: () => sessions,
      process_list: () => processes,
      session_create: (args) => {
        const created = session("t2", (args as { kind: SessionView["kind"] }).kind, { name: "Terminal 2" });
        sessions = [...sessions, created];
        return created;
      },
      session_start: () => sessions[0],
      session_restart: () => sessions[0],
      session_stop: () => null,
      agent_activity_ack: () => null,
    });
    mountTree();
    const args = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    return { core, args };
  };
  const openMenu = async (name: string) => {
    const link = await screen.findByRole("link", { name: new RegExp(name) });
    await userEvent.setup().pointer({ keys: "[MouseRight]", target: link });
    return screen.getAllByRole("menuitem").map((item) => [item.textContent, (item as HTMLButtonElement).disabled]);
  };

  it("a running terminal stops gracefully, and restarts with a start mark onto its page", async () => {
    const { args } = mountWith({}, [proc("t1", "running")]);
    expect(await openMenu("Terminal")).toEqual([
      ["Stop", false],
      ["Restart", false],
    ]);
    await userEvent.setup().click(screen.getByRole("menuitem", { name: "Stop" }));
    await waitFor(() => expect(args("session_stop")).toEqual([{ sessionId: "t1", force: false }]));
    await openMenu("Terminal");
    await userEvent.setup().click(screen.getByRole("menuitem", { name: "Restart" }));
    await waitFor(() => expect(path).toBe("/projects/p/session/t1"));
    expect(args("session_restart")).toEqual([{ sessionId: "t1" }]);
    expect(takeTerminalFocusRequest("t1")).toBe(true);
  });

  it("a stopped terminal starts onto its page; without its folder it cannot", async () => {
    const { args } = mountWith({}, [proc("t1", "exited", 0)]);
    expect(await openMenu("Terminal")).toEqual([["Start", false]]);
    await userEvent.setup().click(screen.getByRole("menuitem", { name: "Start" }));
    await waitFor(() => expect(path).toBe("/projects/p/session/t1"));
    expect(args("session_start")).toEqual([{ sessionId: "t1" }]);
    expect(takeTerminalFocusRequest("t1")).toBe(true);
  });

  it("without its folder a stopped terminal cannot start", async () => {
    mountWith({ dirMissing: true }, []);
    expect(await openMenu("Terminal")).toEqual([["Start", true]]);
  });

  it("turns the state squares dark on the active row only", async () => {
    mountWith({}, [proc("t1", "running")]);
    const row = await screen.findByRole("link", { name: /Terminal/ });
    const head = screen.getByRole("link", { name: /site/ });
    const square = (link: HTMLElement) => link.querySelector('[data-testid="state-square"]')!;
    expect(square(row).className).not.toContain("bg-on-accent");
    expect(square(head).className).not.toContain("bg-on-accent");
    await userEvent.setup().click(row);
    await waitFor(() => expect(square(row).className).toContain("bg-on-accent"));
    expect(square(head).className).not.toContain("bg-on-accent");
    await userEvent.setup().click(head);
    await waitFor(() => expect(square(head).className).toContain("bg-on-accent"));
    expect(square(row).className).not.toContain("bg-on-accent");
  });

  it("opens a row's menu at the pointer in a layer at the document's end, outside the tree's boxes", async () => {
    mountWith({}, [proc("t1", "running")]);
    const link = await screen.findByRole("link", { name: /Terminal/ });
    await userEvent.setup().pointer({ keys: "[MouseRight]", target: link, coords: { clientX: 120, clientY: 700 } });
    const menu = await screen.findByRole("menu");
    // Not inside the sidebar's sections, whose transform and overflow would move and clip it.
    expect(menu.parentElement).toBe(document.body);
    expect(link.closest("div")!.contains(menu)).toBe(false);
    // Moved up to keep the room below it inside the window, at the pointer's x.
    expect([menu.style.position, menu.style.left, menu.style.top]).toEqual(["fixed", "120px", `${window.innerHeight - 180}px`]);
  });

  it("closes an open menu when a dialog opens over the page", async () => {
    mountWith({}, [proc("t1", "running")]);
    await openMenu("Terminal");
    let closeDialog = () => {};
    act(() => {
      closeDialog = openDialogLayer({ root: () => null });
    });
    expect(screen.queryByRole("menu")).toBeNull();
    act(() => closeDialog());
  });

  it("Add Terminal creates a session, marks it and opens it", async () => {
    const { args } = mountWith({}, []);
    await openMenu("site");
    await userEvent.setup().click(screen.getByRole("menuitem", { name: "Add Terminal" }));
    await waitFor(() => expect(path).toBe("/projects/p/session/t2"));
    expect(args("session_create")).toEqual([{ projectId: "p", kind: "terminal", agentToolId: null }]);
    expect(takeTerminalFocusRequest("t2")).toBe(true);
  });
});
