import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "@/platform";
import { StatusBar } from "@/shell/statusbar/StatusBar";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { installButtonLabel, UpdateWindow } from "@/update/UpdateWindow";
import UpdatesSettingsPage from "./UpdatesSettingsPage";
import { SKIPPED_UPDATE_KEY } from "@/update/updateStatus";
import { setPageUpdateController } from "@/update/useUpdateStatus";

const release = { rid: 1, version: "3.8.0", currentVersion: "3.7.0", date: null, body: "Line one\nLine two", rawJson: {} };

afterEach(() => {
  cleanup();
  setTransport(null);
  setPageUpdateController(null);
  localStorage.clear();
});

describe("install button", () => {
  it.each([
    ["available", "Download & restart", { state: "available", version: "3.8.0" } as const],
    ["downloading without progress", "Downloading…", { state: "downloading", progress: null } as const],
    ["downloading at 42%", "Downloading… 42%", { state: "downloading", progress: 42 } as const],
    ["ready", "Restarting…", { state: "ready" } as const],
    ["failed", "Download & restart", { state: "error", message: "x" } as const],
  ])("%s reads %s", (_, label, status) => {
    expect(installButtonLabel(status)).toBe(label);
  });
});

describe("StatusBar", () => {
  it("shows the running server and, after the one automatic check, the update button", async () => {
    localStorage.setItem(SKIPPED_UPDATE_KEY, "3.8.0");
    let running = true;
    const core = installFakeCore((cmd) => {
      if (cmd === "get_server_status") return running ? { running: true, port: 8080, url: "", request_count: 0 } : null;
      if (cmd === "updater|check") return release;
      return null;
    });
    render(
      <MemoryRouter future={ROUTER_FUTURE}>
        <StatusBar pollMs={20} />
      </MemoryRouter>,
    );
    expect(screen.getByText("v3.7.0")).toBeInTheDocument();
    const server = await screen.findByTitle("Webhook server running on port 8080");
    expect(server).toHaveTextContent("Server:8080");
    const update = await screen.findByRole("button", { name: "UPDATE v3.8.0" });
    // The skipped version opens no window by itself; the button opens it anyway.
    expect(core.commands()).not.toContain("open_update_window");
    fireEvent.click(update);
    await waitFor(() => expect(core.calls.find((call) => call.cmd === "open_update_window")?.args).toEqual({ version: "3.8.0" }));
    running = false;
    await waitFor(() => expect(screen.queryByTestId("status-server")).not.toBeInTheDocument());
    expect(core.commands().filter((cmd) => cmd === "updater|check")).toHaveLength(1);
  });
});

describe("UpdateWindow", () => {
  it("checks without opening a window, skips the version of its address and closes", async () => {
    const core = installFakeCore((cmd) => (cmd === "updater|check" ? { ...release, version: "3.9.0" } : null));
    render(<UpdateWindow version="3.8.0" />);
    expect(screen.getByText("v3.8.0 available")).toBeInTheDocument();
    expect(screen.getByText("You have v3.7.0")).toBeInTheDocument();
    expect(screen.getByTitle("Release notes").getAttribute("src")).toBe(
      "https://releases.corvexa.app/notes?version=3.8.0&from=3.7.0",
    );
    await waitFor(() => expect(screen.getByRole("button", { name: "Download & restart" })).toBeEnabled());
    expect(core.commands()).not.toContain("open_update_window");
    fireEvent.click(screen.getByRole("button", { name: "Skip this version" }));
    expect(localStorage.getItem(SKIPPED_UPDATE_KEY)).toBe("3.8.0");
    await waitFor(() => expect(core.commands()).toContain("window|close"));
  });

  it("keeps the install button disabled and shows the reason when the check fails", async () => {
    installFakeCore((cmd) => {
      if (cmd === "updater|check") throw new Error("Update check failed: offline");
      return null;
    });
    render(<UpdateWindow version="3.8.0" />);
    expect(await screen.findByTestId("update-error")).toHaveTextContent("Update check failed: offline");
    expect(screen.getByRole("button", { name: "Download & restart" })).toBeDisabled();
  });
});

describe("updates settings page", () => {
  it("checks on demand, offers the release with its notes, and cuts errors to 80 characters", async () => {
    let answer: unknown = release;
    const core = installFakeCore((cmd) => {
      if (cmd !== "updater|check") return null;
      if (answer instanceof Error) throw answer;
      return answer;
    });
    render(
      <MemoryRouter future={ROUTER_FUTURE}>
        <UpdatesSettingsPage />
      </MemoryRouter>,
    );
    expect(screen.getByText("v3.7.0")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("v3.8.0 available")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Download & restart" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Check for updates" })).not.toBeInTheDocument();

    setPageUpdateController(null);
    cleanup();
    answer = new Error("x".repeat(100));
    render(
      <MemoryRouter future={ROUTER_FUTURE}>
        <UpdatesSettingsPage />
      </MemoryRouter>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(`Update check unavailable (${"x".repeat(80)})`)).toBeInTheDocument();
    // From "error" the page offers the check again.
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await waitFor(() => expect(core.commands().filter((cmd) => cmd === "updater|check")).toHaveLength(3));
  });
});
