import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import AgentIntegrationSettingsPage, { AUDIT_EVENT } from "./AgentIntegrationSettingsPage";
import {
  ACTIVITY_LIMIT,
  addActivity,
  commitNumber,
  initialActivity,
  relayText,
  statusLine,
  timeOfDay,
  type AuditEntry,
  type McpSettings,
  type McpStatus,
} from "./agentIntegration";

const defaults: McpSettings = {
  enabled: true,
  injectIntoSessions: true,
  requireApproval: true,
  maxConcurrentPerParent: 4,
  maxConcurrentTotal: 12,
  autoStopMinutes: 5,
  retentionHours: 24,
};
const running = { enabled: true, running: true, port: 4711, endpointFile: "/d/mcp/endpoint.json", relayCommand: ["/opt/corvexa", "mcp", "--endpoint-file", "/d/mcp/endpoint.json"] };
const entry = (n: number, ok = true): AuditEntry => ({ at: `2026-12-16T07:0${n % 10}:00.000000001+00:00`, caller: "External agent", tool: `tool_${n}`, ok, summary: `call ${n}` });

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("agent integration rules", () => {
  it.each([
    ["", 1, 12, 1],
    ["2.9", 0, 5, 2],
    ["-3", 0, 5, 0],
    ["0", 1, 4, 1],
    ["abc", 1, 4, 4],
    ["1e3", 1, 4, 1000],
  ])("%j with minimum %d over %d commits %d", (text, minimum, current, value) => expect(commitNumber(text, minimum, current)).toBe(value));

  it.each([
    [null, "Stopped"],
    [{ running: false, port: null }, "Stopped"],
    [{ running: true, port: 8123 }, "Running on port 8123"],
    [{ running: true, port: null }, "Running on port ?"],
  ])("status %j reads %j", (status, text) => expect(statusLine(status)).toBe(text));

  it("joins the relay command with single spaces, empty without a status", () => {
    expect(relayText(running)).toBe("/opt/corvexa mcp --endpoint-file /d/mcp/endpoint.json");
    expect(relayText(null)).toBe("");
  });

  it("lists the newest call first and keeps at most the limit", () => {
    const log = Array.from({ length: 150 }, (_, n) => entry(n));
    const shown = initialActivity(log);
    expect(shown).toHaveLength(ACTIVITY_LIMIT);
    expect(shown[0].tool).toBe("tool_149");
    const next = addActivity(shown, entry(999));
    expect(next).toHaveLength(ACTIVITY_LIMIT);
    expect(next[0].tool).toBe("tool_999");
    expect(next[ACTIVITY_LIMIT - 1].tool).toBe("tool_51");
  });

  it("shows the local time of day of a readable instant and any other text as it is", () => {
    const at = "2026-12-16T07:03:17.138001978+00:00";
    expect(timeOfDay(at)).toBe(new Date("2026-12-16T07:03:17.138+00:00").toLocaleTimeString());
    expect(timeOfDay("yesterday")).toBe("yesterday");
  });
});

function mountPage(answers: Record<string, (args: unknown) => unknown>) {
  const core = installFakeCore({
    mcp_get_settings: () => defaults,
    mcp_status: () => running,
    mcp_audit_log: () => [],
    mcp_integrations_status: () => [],
    ...answers,
  });
  render(<AgentIntegrationSettingsPage />);
  return core;
}

const sentSettings = (core: ReturnType<typeof installFakeCore>) =>
  core.calls.filter((call) => call.cmd === "mcp_set_settings").map((call) => (call.args as { settings: McpSettings }).settings);

describe("AgentIntegrationSettingsPage", () => {
  it("shows the cards with the stored settings, the running port and the relay command", async () => {
    mountPage({});
    await screen.findByText("Running on port 4711");
    for (const title of ["MCP server", "Security", "Sub-agents", "Agent CLIs", "Recent activity"]) expect(screen.getByText(title)).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "Enable MCP server" })).toHaveAttribute("aria-checked", "true");
    expect(document.getElementById("mcp-inject")).toHaveAttribute("aria-checked", "true");
    expect(document.getElementById("mcp-approval")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByLabelText("Max per parent")).toHaveValue(4);
    expect(screen.getByLabelText("Remove finished after (hours)")).toHaveValue(24);
    expect(screen.getByTestId("mcp-relay-command")).toHaveTextContent("/opt/corvexa mcp --endpoint-file /d/mcp/endpoint.json");
    expect(screen.getByText("No agent activity yet.")).toBeInTheDocument();
  });

  it("sends its four requests at once, none waiting for the settings' answer", async () => {
    let release: (value: McpSettings) => void = () => undefined;
    const core = mountPage({ mcp_get_settings: () => new Promise<McpSettings>((resolve) => (release = resolve)) });
    await waitFor(() => expect(core.commands()).toEqual(["mcp_get_settings", "mcp_status", "mcp_integrations_status", "mcp_audit_log"]));
    act(() => release(defaults));
    await screen.findByText("Agent CLIs");
    // The card takes the answer already asked for instead of asking again.
    expect(core.commands().filter((cmd) => cmd === "mcp_integrations_status")).toHaveLength(1);
  });

  it("shows only the error while the settings cannot be read", async () => {
    mountPage({ mcp_get_settings: () => { throw new Error("Corrupt /d/mcp-settings.json: bad"); } });
    expect(await screen.findByRole("alert")).toHaveTextContent("Corrupt /d/mcp-settings.json: bad");
    expect(screen.queryByText("MCP server")).not.toBeInTheDocument();
  });

  it("sends the whole record on a switch and shows the answer and the new status", async () => {
    let status: McpStatus = running;
    const core = mountPage({
      mcp_status: () => status,
      mcp_set_settings: (args) => {
        const settings = (args as { settings: McpSettings }).settings;
        status = { ...running, running: settings.enabled, port: settings.enabled ? 4711 : null };
        return settings;
      },
    });
    fireEvent.click(await screen.findByRole("switch", { name: "Enable MCP server" }));
    await screen.findByText("Stopped");
    expect(sentSettings(core)).toEqual([{ ...defaults, enabled: false }]);
    expect(screen.getByRole("switch", { name: "Enable MCP server" })).toHaveAttribute("aria-checked", "false");
  });

  it("commits number fields on leaving or Enter, raised to the minimum, and sends nothing for the same value", async () => {
    const core = mountPage({ mcp_set_settings: (args) => (args as { settings: McpSettings }).settings });
    const total = await screen.findByLabelText("Max total");
    // The stored value is shown (and the field's own copy of it settled) before it is edited.
    await waitFor(() => expect(total).toHaveValue(12));
    fireEvent.focus(total);
    fireEvent.change(total, { target: { value: "" } });
    fireEvent.blur(total);
    await waitFor(() => expect(sentSettings(core)).toHaveLength(1));
    expect(total).toHaveValue(1);
    const autoStop = screen.getByLabelText("Auto-stop after (minutes)");
    fireEvent.change(autoStop, { target: { value: "2.9" } });
    fireEvent.keyDown(autoStop, { key: "Enter" });
    await waitFor(() => expect(sentSettings(core)).toHaveLength(2));
    const parent = screen.getByLabelText("Max per parent");
    fireEvent.change(parent, { target: { value: "4" } });
    fireEvent.blur(parent);
    await waitFor(() => expect(autoStop).toHaveValue(2));
    expect(sentSettings(core)).toEqual([
      { ...defaults, maxConcurrentTotal: 1 },
      { ...defaults, maxConcurrentTotal: 1, autoStopMinutes: 2 },
    ]);
  });

  it("after a failed change shows what the core holds and the error", async () => {
    // The server cannot start, but the settings were stored: the switch must show them stored.
    let stored = { ...defaults, enabled: false };
    mountPage({
      mcp_get_settings: () => stored,
      mcp_status: () => ({ ...running, running: false, port: null }),
      mcp_set_settings: (args) => {
        stored = (args as { settings: McpSettings }).settings;
        throw new Error("Settings saved, but the MCP server could not start: Cannot bind MCP server: denied");
      },
    });
    const toggle = await screen.findByRole("switch", { name: "Enable MCP server" });
    expect(toggle).toHaveAttribute("aria-checked", "false");
    fireEvent.click(toggle);
    expect(await screen.findByRole("alert")).toHaveTextContent(/^Settings saved, but the MCP server could not start: /);
    expect(toggle).toHaveAttribute("aria-checked", "true");
    expect(screen.getByText("Stopped")).toBeInTheDocument();
  });

  it("falls back to the settings shown before when the failed change cannot be read back", async () => {
    let reads = 0;
    mountPage({
      mcp_get_settings: () => {
        if (reads++ > 0) throw new Error("gone");
        return defaults;
      },
      mcp_set_settings: () => {
        throw new Error("Cannot write /d/mcp-settings.json.tmp: read-only");
      },
    });
    const toggle = await screen.findByRole("switch", { name: "Require approval" });
    fireEvent.click(toggle);
    expect(await screen.findByRole("alert")).toHaveTextContent("Cannot write /d/mcp-settings.json.tmp: read-only");
    expect(toggle).toHaveAttribute("aria-checked", "true");
  });

  it("lists the audit log newest first and puts each new call in front", async () => {
    const core = mountPage({ mcp_audit_log: () => [entry(1), entry(2, false)] });
    const table = await screen.findByTestId("mcp-activity");
    await waitFor(() => expect(core.calls.some((call) => call.cmd === "event|listen")).toBe(true));
    const tools = () => [...table.querySelectorAll("tbody tr td:nth-child(3)")].map((cell) => cell.textContent);
    expect(tools()).toEqual(["tool_2", "tool_1"]);
    expect(table.querySelector("tbody tr")).toHaveTextContent("fail");
    act(() => core.emit(AUDIT_EVENT, entry(3)));
    await waitFor(() => expect(tools()).toEqual(["tool_3", "tool_2", "tool_1"]));
    expect(table.querySelector("tbody tr")).toHaveTextContent("ok");
  });

  it("copies the relay command and reads Copied", async () => {
    const core = mountPage({ "clipboard|write_text": () => null });
    fireEvent.click(await screen.findByRole("button", { name: "Copy" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(core.calls.find((call) => call.cmd === "clipboard|write_text")?.args).toEqual({ text: "/opt/corvexa mcp --endpoint-file /d/mcp/endpoint.json" });
  });
});
