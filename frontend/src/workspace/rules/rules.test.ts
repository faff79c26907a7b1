// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ProcessInfo, ProjectView, SessionView } from "@/providers/workspace";
import {
  aggregateState,
  corvexaNotice,
  envToText,
  isLive,
  lifecycleColor,
  lifecycleLabel,
  orderProjects,
  parseEnvText,
  parseWatchText,
  processRows,
  projectStatus,
  relativeTime,
  lastRunTime,
  rowStatus,
  startSummary,
} from ".";

const proc = (lifecycleState: ProcessInfo["lifecycleState"], exitCode?: number | null): ProcessInfo => ({
  id: "p",
  projectId: "x",
  lifecycleState,
  exitCode,
});

describe("lifecycle", () => {
  it.each([
    ["starting", true, "amber", "Starting…"],
    ["running", true, "green", "Running"],
    ["stopping", true, "amber", "Stopping…"],
    ["stopped", false, "darkgrey", "Stopped"],
    ["error", false, "red", "Failed to start"],
    ["exited", false, "grey", "Exited"],
  ] as const)("%s: live %s, %s, %s", (state, live, color, label) => {
    expect(isLive(state)).toBe(live);
    expect(lifecycleColor(state)).toBe(color);
    expect(lifecycleLabel(proc(state))).toBe(label);
  });

  it("labels exit codes and a missing record", () => {
    expect(lifecycleLabel(proc("exited", 0))).toBe("Exited");
    expect(lifecycleLabel(proc("exited", null))).toBe("Exited");
    expect(lifecycleLabel(proc("exited", 3))).toBe("Exited (code 3)");
    expect(lifecycleLabel(proc("exited", -1))).toBe("Exited (code -1)");
    expect(lifecycleLabel(null)).toBe("Stopped");
    expect(lifecycleColor(undefined)).toBe("darkgrey");
  });

  it.each([
    [[], "stopped"],
    [["exited", "stopped"], "stopped"],
    [["running", "stopped"], "running"],
    [["running", "stopping"], "stopping"],
    [["stopping", "starting", "running"], "starting"],
    [["running", "error", "starting"], "error"],
  ] as const)("aggregate of %j is %s", (states, expected) => {
    expect(aggregateState(states.map((s) => proc(s)))).toBe(expected);
  });

  it("attention only overrides states other than error", () => {
    expect(projectStatus("error", true)).toBe("error");
    expect(projectStatus("running", true)).toBe("attention_required");
    expect(projectStatus("stopped", false)).toBe("stopped");
  });
});

const project = (name: string, favorite = false, commands: ProjectView["commands"] = []): ProjectView => ({
  id: name,
  name,
  path: `/p/${name}`,
  favorite,
  dirMissing: false,
  commands,
});

describe("project order", () => {
  it("puts favourites first and compares base letters only", () => {
    const ordered = orderProjects([project("zeta"), project("Émile"), project("beta", true), project("alpha"), project("Alpha2", true)]);
    expect(ordered.map((p) => p.name)).toEqual(["Alpha2", "beta", "alpha", "Émile", "zeta"]);
  });
});

describe("process rows", () => {
  const session = (id: string, kind: SessionView["kind"], name: string, extra: Partial<SessionView> = {}): SessionView => ({
    id,
    projectId: "web",
    kind,
    name,
    createdAt: "2026-01-01T00:00:00Z",
    ...extra,
  });
  const cmd = (id: string, name: string) => ({ id, name, command: `run ${name}`, trusted: true, source: "local" as const, processId: `proc-${id}` });

  it("orders agents, terminals, commands and nests sub-agents by age", () => {
    const rows = processRows({
      project: project("web", false, [cmd("c2", "web"), cmd("c1", "Api")]),
      sessions: [
        session("t1", "terminal", "shell b"),
        session("a2", "agent", "beta"),
        session("s2", "agent", "late", { createdAt: "2026-01-02T00:00:00Z", subagent: { parentSessionId: "a1", pinned: false, launched: true } }),
        session("a1", "agent", "Alpha"),
        session("s1", "agent", "early", { createdAt: "2026-01-01T10:00:00Z", subagent: { parentSessionId: "a1", pinned: false, launched: true, title: "Sub title" } }),
        session("orphan", "agent", "gamma", { subagent: { parentSessionId: "elsewhere", pinned: false, launched: true } }),
        session("t0", "terminal", "Shell a"),
        { ...session("other", "terminal", "other"), projectId: "api" },
      ],
      activityTitles: { a2: "Fixing the build" },
    });
    expect(rows.map((r) => [r.key, r.typeLabel, r.name, r.text, r.processId])).toEqual([
      ["session:a1", "AGT", "Alpha", "", "a1"],
      ["session:a2", "AGT", "Fixing the build", "", "a2"],
      ["session:orphan", "AGT", "gamma", "", "orphan"],
      ["session:t0", "TRM", "Shell a", "interactive shell", "t0"],
      ["session:t1", "TRM", "shell b", "interactive shell", "t1"],
      ["command:c1", "CMD", "Api", "run Api", "proc-c1"],
      ["command:c2", "CMD", "web", "run web", "proc-c2"],
    ]);
    expect(rows[0].children.map((r) => r.name)).toEqual(["Sub title", "late"]);
  });

  const inputRequired = { label: "Input required", working: false, needsAttention: true };
  it.each([
    ["command", "without a process", "STOPPED", "dim", false, null, null],
    ["command", "running", "RUNNING", "ok", true, proc("running"), null],
    ["command", "starting", "STARTING", "ok", true, proc("starting"), null],
    ["command", "stopping", "STOPPING", "warn", true, proc("stopping"), null],
    ["command", "failed to start", "FAILED", "err", false, proc("error"), null],
    ["command", "exited with 2", "EXIT 2", "err", false, proc("exited", 2), null],
    ["command", "exited with 0", "EXITED", "dim", false, proc("exited", 0), null],
    ["command", "stopped", "STOPPED", "dim", false, proc("stopped"), null],
    ["command", "stopped on request, ended by the signal", "STOPPED", "dim", false, proc("stopped", 143), null],
    ["command", "running, its agent activity ignored", "RUNNING", "ok", true, proc("running"), inputRequired],
    ["agent", "running, input required", "INPUT REQUIRED", "warn", true, proc("running"), inputRequired],
    ["agent", "running, working", "WORKING", "ok", true, proc("running"), { label: "Working", working: true, needsAttention: false }],
    ["agent", "running, done", "DONE", "dim", true, proc("running"), { label: "Done", working: false, needsAttention: false }],
  ] as const)("%s row %s reads %s", (kind, _, text, tone, live, process, activity) => {
    expect(rowStatus({ kind }, process, activity)).toEqual({ text, tone, live });
  });
});

describe("notices", () => {
  const empty = { started: [], alreadyRunning: [], skippedUntrusted: [], failed: [] };
  it.each([
    ["nothing in it", empty, "Nothing to start"],
    ["an unchanged corvexa.yml", { ...empty, corvexa: { added: [], updated: [], removed: [] } }, "Nothing to start"],
    ["untrusted commands skipped", { ...empty, skippedUntrusted: ["web", "api"] }, "skipped (untrusted): web, api"],
    [
      "started, running and failed commands",
      { started: ["a", "b"], alreadyRunning: ["c"], skippedUntrusted: [], failed: ["x: boom", "y: bang"] },
      "started a, b · already running: c · failed: x: boom; y: bang",
    ],
    [
      "commands imported and removed from corvexa.yml",
      { ...empty, started: ["a"], corvexa: { added: ["web"], updated: [], removed: ["old", "older"] } },
      "started a — corvexa.yml: imported web; removed old, older — review & trust before running",
    ],
    ["a command updated from corvexa.yml", { ...empty, corvexa: { added: [], updated: ["w"], removed: [] } }, "corvexa.yml: updated w — review & trust before running"],
  ])("start report with %s", (_, report, expected) => {
    expect(startSummary(report)).toBe(expected);
  });

  it("says a sync that changed nothing is in sync", () => {
    expect(corvexaNotice({ added: [], updated: [], removed: [] })).toBe("corvexa.yml is in sync");
    expect(corvexaNotice({ added: ["a"], updated: [], removed: [] })).toBe("corvexa.yml: imported a — review & trust before running");
  });

  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    [null, "—"],
    ["not a time", "—"],
    ["2026-03-10T11:59:01Z", "just now"],
    ["2026-03-10T11:59:00Z", "1m ago"],
    ["2026-03-10T11:00:01Z", "59m ago"],
    ["2026-03-10T11:00:00Z", "1h ago"],
    ["2026-03-09T12:00:01Z", "23h ago"],
    ["2026-03-07T12:00:00Z", "3d ago"],
  ])("relative time of %s is %s", (time, expected) => {
    expect(relativeTime(time, now)).toBe(expected);
  });

  it("parses the environment text and writes it back sorted", () => {
    expect(parseEnvText("PORT=3000\n# comment=1\n=nope\nA = b c \nnoequals\nPORT=4000\n")).toEqual({ PORT: "4000", A: "b c" });
    expect(parseEnvText("PORT=3000\n#x\n=y\nA = b c ")).toEqual({ PORT: "3000", A: "b c" });
    expect(envToText({ b: "2", A: "1", a: "x=y" })).toBe("A=1\na=x=y\nb=2");
    expect(parseWatchText(" src/**\n\n  *.ts  \n")).toEqual(["src/**", "*.ts"]);
  });
});

describe("the project's last run", () => {
  it.each([
    ["a live process", ["2026-01-02T00:00:00Z"], [], "2026-01-02T00:00:00Z"],
    ["a recorded session after a restart", [undefined], [{ createdAt: "2026-01-01T00:00:00Z" }], "2026-01-01T00:00:00Z"],
    ["the later of both", ["2026-01-01T00:00:00Z"], [{ createdAt: "2026-01-03T00:00:00Z" }], "2026-01-03T00:00:00Z"],
    ["a sub-agent never launched", [], [{ createdAt: "2026-01-01T00:00:00Z", subagent: { launched: false } }], undefined],
    ["nothing", [null], [], undefined],
  ])("is %s", (_name, started, sessions, expected) => {
    expect(lastRunTime(started, sessions)).toBe(expected);
  });
});
