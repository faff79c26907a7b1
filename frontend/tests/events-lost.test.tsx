// Every view that keeps what the core's events told it reads it again when told events were lost
// on the way ("app://events-lost": the window's queue overflowed, or the test host's stream was
// opened again). Each row shows one view, lets the core's state move on without the events that
// would have said so, reports the loss and waits for the view to show the new state. A module that
// follows events and is neither a row here nor listed as keeping nothing fails the last test.

import { act, render, screen, waitFor, within } from "@testing-library/react";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EVENTS_LOST, setTransport } from "@/platform";
import { installFakeCore, type FakeCore } from "@/platform/testing/fakeCore";
import WebhookServer from "@/pages/tools/WebhookServer";
import { AttachmentProvider } from "@/providers/attachments";
import { SkillsProvider, useSkills } from "@/providers/skills";
import type { SkillsListing } from "@/providers/skillsModel";
import { WorkspaceProvider, type ProcessInfo, type SessionView } from "@/providers/workspace";
import { ApprovalDialog } from "@/shell/approval/ApprovalDialog";
import AgentIntegrationSettingsPage from "@/shell/settings/pages/AgentIntegrationSettingsPage";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import CommandPage from "@/workspace/pages/CommandPage";
import ProjectPage from "@/workspace/pages/ProjectPage";
import { child, parent } from "@/workspace/testing/subagentSessions";
import { installWorkspaceCore, type WorkspaceWorld } from "@/workspace/testing/workspaceCore";

vi.mock("@/workspace/terminal/TerminalView", async () => {
  const { forwardRef } = await import("react");
  return { TerminalView: forwardRef<unknown, { processId: string | null }>((props, _ref) => <div data-testid="terminal-view">{props.processId}</div>) };
});

afterEach(() => setTransport(null));

const src = join(__dirname, "..", "src");

// A view's state before and after the events it did not hear.
interface Row {
  view: string;
  /** The modules whose listeners this row covers (paths under src/). */
  modules: string[];
  /** Installs the core, renders the view and waits until it shows the first state. */
  mount(): Promise<{ core: FakeCore; moveOn(): void }>;
  /** Resolves once the view shows the state the core moved on to. */
  caughtUp(): Promise<unknown>;
}

const command = { id: "c1", name: "web", command: "npm run dev", cwd: null, env: {}, restartWhenChanged: [], autoStart: false, autoRestart: false, source: "local" as const, trusted: true, processId: "proc-c1" };
const project = { id: "p", name: "site", path: "/w/site", favorite: false, dirMissing: false, commands: [command] };
function workspaceAt(path: string, world: WorkspaceWorld, page: ReactNode) {
  const core = installWorkspaceCore(world);
  render(
    <WorkspaceProvider>
      <AttachmentProvider>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={[path]}>
          <Routes>
            <Route path="/projects/:projectId" element={page} />
            <Route path="/projects/:projectId/session/:sessionId" element={page} />
          </Routes>
        </MemoryRouter>
      </AttachmentProvider>
    </WorkspaceProvider>,
  );
  return core;
}

const statusOf = (name: string) => within(screen.getByText(name, { selector: "[data-testid=row-name]" }).closest("tr")!).getByTestId("row-status");

function skillsListing(names: string[]): SkillsListing {
  return {
    skills: names.map((name) => ({ key: `:${name}`, namespace: "", name, displayName: name, description: "", installs: [], agents: [], portable: true, hasDrift: false })),
    roots: [],
    rootDiagnostics: [],
    errors: [],
  };
}

function SkillNames() {
  return <span data-testid="skill-names">{useSkills().skills.map((skill) => skill.name).join(",")}</span>;
}

const request = (id: string, path: string) => ({ id, timestamp: "2026-12-16T07:03:17Z", method: "POST", path, query: null, headers: {}, body: "", content_type: null, remote_addr: "127.0.0.1" });
const approval = (id: string, summary: string) => ({ id, client: "External agent", tool: "command_start", summary });
const audit = (tool: string) => ({ at: "2026-12-16T07:03:17Z", caller: "External agent", tool, ok: true, summary: `called ${tool}` });

const rows: Row[] = [
  {
    view: "the process list",
    modules: ["providers/workspace.tsx"],
    async mount() {
      const world: WorkspaceWorld = { projects: [project], processes: [{ id: "proc-c1", projectId: "p", lifecycleState: "running" } as ProcessInfo] };
      const core = workspaceAt("/projects/p", world, <ProjectPage />);
      await waitFor(() => expect(statusOf("web")).toHaveTextContent("RUNNING"));
      return { core, moveOn: () => (world.processes = [{ id: "proc-c1", projectId: "p", lifecycleState: "exited", exitCode: 2 } as ProcessInfo]) };
    },
    caughtUp: () => waitFor(() => expect(statusOf("web")).toHaveTextContent("EXIT 2")),
  },
  {
    view: "the sessions",
    modules: ["providers/workspace.tsx"],
    async mount() {
      const world: WorkspaceWorld = { projects: [project], sessions: [] };
      const core = workspaceAt("/projects/p", world, <ProjectPage />);
      await screen.findByText("web", { selector: "[data-testid=row-name]" });
      const shell: SessionView = { id: "t", projectId: "p", kind: "terminal", name: "build shell", agentToolId: null, createdAt: "2026-01-01T00:00:00+00:00" };
      return { core, moveOn: () => (world.sessions = [shell]) };
    },
    caughtUp: () => screen.findByText("build shell", { selector: "[data-testid=row-name]" }),
  },
  {
    view: "a sub-agent's page",
    modules: ["providers/workspace.tsx"],
    async mount() {
      const world: WorkspaceWorld = {
        projects: [project],
        sessions: [parent, child({})],
        processes: [{ id: "s", projectId: "p", lifecycleState: "running" } as ProcessInfo],
        answers: { session_task: () => "Port the hash tests." },
      };
      const core = workspaceAt("/projects/p/session/s", world, <CommandPage />);
      await waitFor(() => expect(screen.getByTestId("subagent-result")).toHaveTextContent("No result reported yet"));
      return {
        core,
        moveOn: () => {
          world.sessions = [parent, child({ result: { status: "done", summary: "Ported 12 tests." }, finishedAt: "2026-01-01T01:00:00+00:00" })];
          world.processes = [{ id: "s", projectId: "p", lifecycleState: "exited", exitCode: 0 } as ProcessInfo];
        },
      };
    },
    caughtUp: () => waitFor(() => expect(screen.getByTestId("subagent-result")).toHaveTextContent("Ported 12 tests.")),
  },
  {
    view: "the approval dialog",
    modules: ["shell/approval/ApprovalDialog.tsx"],
    async mount() {
      // The request shown ends unheard and another comes unheard.
      let waiting = [approval("r1", "Start command c1")];
      const core = installFakeCore({ mcp_approval_pending: () => waiting });
      render(<ApprovalDialog />);
      await screen.findByText("Start command c1");
      return { core, moveOn: () => (waiting = [approval("r2", "Register project /w")]) };
    },
    caughtUp: () =>
      waitFor(() => {
        expect(screen.getByText("Register project /w")).toBeInTheDocument();
        expect(screen.queryByText("Start command c1")).toBeNull();
      }),
  },
  {
    view: "the capture list",
    modules: ["pages/tools/WebhookServer.tsx"],
    async mount() {
      let captured = [request("q1", "/first")];
      const core = installFakeCore({
        get_server_status: () => ({ running: true, port: 8080, url: "http://127.0.0.1:8080", request_count: captured.length }),
        get_webhook_requests: () => captured,
      });
      render(<WebhookServer />);
      await screen.findByTitle("/first");
      return { core, moveOn: () => (captured = [request("q2", "/second"), ...captured]) };
    },
    caughtUp: () => screen.findByTitle("/second"),
  },
  {
    view: "the skills",
    modules: ["providers/skills.tsx"],
    async mount() {
      let names = ["pdf"];
      const core = installFakeCore({
        skills_get_settings: () => ({ extraRoots: [], linkMode: "copy", watchEnabled: true }),
        skills_list: () => skillsListing(names),
      });
      render(
        <SkillsProvider>
          <SkillNames />
        </SkillsProvider>,
      );
      await waitFor(() => expect(screen.getByTestId("skill-names")).toHaveTextContent(/^pdf$/));
      return { core, moveOn: () => (names = ["pdf", "web-search"]) };
    },
    caughtUp: () => waitFor(() => expect(screen.getByTestId("skill-names")).toHaveTextContent(/^pdf,web-search$/)),
  },
  {
    view: "the agents' recent activity",
    modules: ["shell/settings/pages/AgentIntegrationSettingsPage.tsx"],
    async mount() {
      let log = [audit("project_list")];
      const core = installFakeCore({
        mcp_get_settings: () => ({ enabled: true, injectIntoSessions: false, requireApproval: true, maxConcurrentPerParent: 4, maxConcurrentTotal: 8, autoStopMinutes: 30, retentionHours: 24 }),
        mcp_status: () => ({ enabled: true, running: true, port: 4711, endpointFile: "/d/endpoint.json", relayCommand: ["corvexa", "mcp"] }),
        mcp_integrations_status: () => [],
        mcp_audit_log: () => log,
      });
      render(<AgentIntegrationSettingsPage />);
      await screen.findByText("project_list");
      return { core, moveOn: () => (log = [...log, audit("command_start")]) };
    },
    caughtUp: () => screen.findByText("command_start"),
  },
];

describe("after a loss of events", () => {
  it.each(rows)("$view reads what it shows again", async (row) => {
    const { core, moveOn } = await row.mount();
    // Each view listens once it has shown its first state; the loss is told to live listeners only.
    await waitFor(() => expect(core.calls.some((call) => call.cmd === "event|listen" && (call.args as { event: string }).event === EVENTS_LOST)).toBe(true));
    moveOn();
    act(() => core.emit(EVENTS_LOST, {}));
    await row.caughtUp();
  });
});

// Modules that follow events but keep nothing a loss could leave stale, each with why.
const keepsNothing: Record<string, string> = {
  "components/fileDrop.ts": "a drag in progress: the next drag event says where it is",
  "shell/attention/AttentionNotifier.tsx": "a notification for an activity as it happens; the workspace keeps the activities",
  "shell/quit/QuitConfirmDialog.tsx": "the core asks again when the user quits again",
  "platform/updater.ts": "the progress of one download, which reports its end through its call",
  "shell/recent/RecentPagesSwitcher.tsx": "a press of the mouse's back or forward button as it happens; one lost is pressed again",
  "state/leaveGuard.ts": "a close of the window as it happens; the window stays open until the page answers, and asks again when closed again",
  "workspace/terminal/api.ts": "the terminal's own offsets, which follow losses through onOutputLost",
};

function modules(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "testing" ? [] : modules(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [relative(src, path)] : [];
  });
}

describe("the views that follow events", () => {
  it("each reads again after a loss, or keeps nothing a loss could leave stale", () => {
    const covered = new Set(rows.flatMap((row) => row.modules));
    const unaccounted = modules(src)
      .filter((path) => !path.startsWith("platform/") || path === "platform/updater.ts")
      .filter((path) => /\blisten(<[^>]*>)?\(/.test(readFileSync(join(src, path), "utf8")))
      .filter((path) => !covered.has(path) && !(path in keepsNothing));
    expect(unaccounted).toEqual([]);
    for (const path of covered) expect(readFileSync(join(src, path), "utf8")).toMatch(/\buseEventsLost\(/);
  });
});
