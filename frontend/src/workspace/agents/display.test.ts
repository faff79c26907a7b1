// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AgentProbe, AgentTool, ProcessInfo, SessionView } from "@/providers/workspace";
import { needsAttention } from "@/workspace/rules/attention";
import {
  activityLabel,
  agentFamily,
  agentMark,
  agentMarkClass,
  agentSessionName,
  defaultAttachmentTemplate,
  joinArgs,
  probeBadge,
  shownActivity,
  splitArgs,
  toolSelectable,
} from "./display";

const tool = (id: string, command: string): AgentTool => ({ id, name: id, command, args: [], enabled: true, builtin: false });

describe("probe display", () => {
  it.each<[string, string, string, boolean, AgentProbe | undefined]>([
    ["a ready", "Ready", "success", true, { status: "ready", version: "1.0" }],
    ["a missing", "Missing", "error", false, { status: "missing" }],
    ["a broken", "Broken", "error", true, { status: "broken" }],
    ["an unknown", "Unknown", "warning", true, { status: "unknown" }],
    ["no", "Checking…", "neutral", true, undefined],
  ])("%s probe reads %s (%s)", (_, label, variant, selectable, probe) => {
    expect(probeBadge(probe)).toEqual({ label, variant });
    expect(toolSelectable(probe)).toBe(selectable);
  });
});

describe("activity display", () => {
  it.each([
    ["starting", "Starting…", false],
    ["working", "Working", false],
    ["waiting_for_input", "Input required", true],
    ["waiting_for_permission", "Permission required", true],
    ["completed", "Done", true],
    ["idle", "Idle", false],
    ["unknown", "Running", false],
    ["something-new", "Running", false],
  ])("%s reads %s", (state, label, attention) => {
    expect(activityLabel({ state })).toBe(label);
    expect(needsAttention({ state })).toBe(attention);
  });

  it("shows an activity only for an agent session whose process is live", () => {
    const activity = { state: "working", detectedAt: "", title: "  Fix the build  " };
    const session = (kind: SessionView["kind"]) => ({ id: "s", kind });
    const process = (lifecycleState: ProcessInfo["lifecycleState"]): Record<string, ProcessInfo> => ({
      s: { id: "s", projectId: "p", lifecycleState },
    });
    for (const state of ["starting", "running", "stopping"] as const) {
      expect(shownActivity(session("agent"), process(state), { s: activity })).toBe(activity);
    }
    for (const state of ["exited", "stopped", "error"] as const) {
      expect(shownActivity(session("agent"), process(state), { s: activity })).toBeNull();
    }
    expect(shownActivity(session("agent"), {}, { s: activity })).toBeNull();
    expect(shownActivity(session("terminal"), process("running"), { s: activity })).toBeNull();

    expect(agentSessionName({ name: "Claude 1" }, activity)).toBe("Fix the build");
    expect(agentSessionName({ name: "Claude 1" }, { ...activity, title: "   " })).toBe("Claude 1");
    expect(agentSessionName({ name: "Claude 1" }, null)).toBe("Claude 1");
  });
});

describe("agent family", () => {
  const tools = [
    tool("g", "C:\\Tools\\GEMINI.CMD"),
    tool("c", " /usr/local/bin/claude "),
    tool("x", "codex.ps1"),
    tool("o", "opencode.sh"),
    tool("n", "node"),
  ];
  it.each<[string | null, string | null, string]>([
    ["claude", "claude", "CLD"],
    ["codex", "codex", "CDX"],
    ["gemini", "gemini", "GEM"],
    ["opencode", "opencode", "OPC"],
    ["g", "gemini", "GEM"],
    ["c", "claude", "CLD"],
    ["x", "codex", "CDX"],
    ["o", null, "AGT"],
    ["n", null, "AGT"],
    ["gone", null, "AGT"],
    [null, null, "AGT"],
  ])("tool %s is family %s (%s)", (id, family, mark) => {
    expect(agentFamily(id, tools)).toBe(family);
    expect(agentMark(agentFamily(id, tools))).toBe(mark);
  });

  it("colours a family's mark and leaves the others plain", () => {
    expect(agentMarkClass("gemini")).toContain("text-agent-gemini-ink");
    expect(agentMarkClass("gemini")).toContain("dark:border-agent-gemini/50");
    expect(agentMarkClass(null)).toBe("");
  });
});

describe("tool form text", () => {
  it.each([
    ["  --model   opus  -q ", ["--model", "opus", "-q"]],
    ["", []],
    [" \t ", []],
    ["one", ["one"]],
  ])("splits %j", (text, args) => {
    expect(splitArgs(text)).toEqual(args);
    expect(joinArgs(args)).toBe(args.join(" "));
  });

  it("knows the default attachment template of each tool", () => {
    expect(defaultAttachmentTemplate("gemini")).toBe("@{escapedPath}");
    expect(defaultAttachmentTemplate("claude")).toBe("{path}");
    expect(defaultAttachmentTemplate("4f1c")).toBe("{path}");
    expect(joinArgs(undefined)).toBe("");
  });
});
