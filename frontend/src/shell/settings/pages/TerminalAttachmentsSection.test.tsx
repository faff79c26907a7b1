import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { AttachmentProvider } from "@/providers/attachments";
import { WorkspaceProvider } from "@/providers/workspace";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SETTINGS_CHANGE_EVENT, SETTINGS_KEY } from "@/state/settings";
import { TerminalAttachmentsSection, committedRetentionDays, purgeResultText } from "./TerminalAttachmentsSection";

const stored = () => JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}");

beforeEach(() => localStorage.clear());
afterEach(() => setTransport(null));

describe("attachment settings", () => {
  it.each([
    ["3", 3],
    ["2.9", 2],
    ["-4", 0],
    ["", 0],
    ["many", 0],
  ])("a retention of %j is committed as %d", (text, days) => expect(committedRetentionDays(text)).toBe(days));

  it.each([
    [0, "Removed 0 saved attachments."],
    [1, "Removed 1 saved attachment."],
    [12, "Removed 12 saved attachments."],
  ])("%d purged files read %j", (count, text) => expect(purgeResultText(count)).toBe(text));

  it("saves each change into the settings object at once, keeping the other settings", async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ fontSize: 15, attachments: { retentionDays: 3 } }));
    installFakeCore(() => null);
    const changed = vi.fn();
    window.addEventListener(SETTINGS_CHANGE_EVENT, changed);
    render(<TerminalAttachmentsSection />);
    expect(
      screen.getByText(
        "Files dropped, pasted or attached to a terminal or agent session are inserted into the prompt as paths. Files from disk are referenced in place; pasted clipboard content (screenshots, copied images) is saved first.",
      ),
    ).toBeInTheDocument();
    const storage = screen.getByLabelText("Save pasted attachments to:");
    expect([...storage.querySelectorAll("option")].map((o) => [o.value, o.textContent])).toEqual([
      ["appData", "App data folder (default)"],
      ["project", "Project folder (.corvexa/attachments, git-ignored) — for agents that only read inside the workspace, e.g. Gemini CLI"],
    ]);
    fireEvent.change(storage, { target: { value: "project" } });
    expect(stored()).toEqual({ fontSize: 15, attachments: { storage: "project", retentionDays: 3 } });

    const days = screen.getByLabelText("Delete saved attachments after (days, 0 = keep):");
    expect(days).toHaveValue(3);
    fireEvent.change(days, { target: { value: "4.5" } });
    fireEvent.blur(days);
    expect(stored().attachments).toEqual({ storage: "project", retentionDays: 4 });
    expect(days).toHaveValue(4);
    expect(changed).toHaveBeenCalledTimes(2);
    window.removeEventListener(SETTINGS_CHANGE_EVENT, changed);
  });

  it("purges by the retention, or files a day old when it keeps for ever, and reports the outcome", async () => {
    const answers: (() => unknown)[] = [() => 1, () => 5, () => Promise.reject(new Error("denied"))];
    const core = installFakeCore((cmd) => (cmd === "attachment_purge" ? answers.shift()!() : null));
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ attachments: { retentionDays: 0 } }));
    const user = userEvent.setup();
    render(<TerminalAttachmentsSection />);
    const button = screen.getByRole("button", { name: "Purge old attachments now" });
    await user.click(button);
    expect(await screen.findByText("Removed 1 saved attachment.")).toBeInTheDocument();
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ attachments: { retentionDays: 9 } }));
    window.dispatchEvent(new Event(SETTINGS_CHANGE_EVENT));
    await user.click(button);
    expect(await screen.findByText("Removed 5 saved attachments.")).toBeInTheDocument();
    await user.click(button);
    expect(await screen.findByText("Purge failed: denied")).toBeInTheDocument();
    expect(core.calls.filter((c) => c.cmd === "attachment_purge").map((c) => c.args)).toEqual([{ maxAgeDays: 1 }, { maxAgeDays: 9 }, { maxAgeDays: 9 }]);
  });
});

describe("the purge at start-up", () => {
  it.each([
    ["a retention of 5 days", { attachments: { retentionDays: 5 } }, [{ maxAgeDays: 5 }]],
    ["no settings", {}, [{ maxAgeDays: 7 }]],
    ["files kept for ever", { attachments: { retentionDays: 0 } }, []],
  ])("with %s", async (_, settings, expected) => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    const core = installFakeCore((cmd) => {
      if (cmd === "attachment_purge") throw new Error("ignored");
      return cmd.endsWith("_list") ? [] : {};
    });
    render(
      <WorkspaceProvider>
        <AttachmentProvider>
          <span>ready</span>
        </AttachmentProvider>
      </WorkspaceProvider>,
    );
    await waitFor(() => expect(core.commands()).toContain("agent_activities"));
    expect(core.calls.filter((c) => c.cmd === "attachment_purge").map((c) => c.args)).toEqual(expected);
    expect(screen.getByText("ready")).toBeInTheDocument();
  });
});
