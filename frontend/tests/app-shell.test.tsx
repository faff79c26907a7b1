import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation, useNavigationType } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "@/platform";
import { useWorkspace } from "@/providers/workspace";
import { AppProviders } from "@/shell/AppProviders";
import { AppLayout, AppShell } from "@/shell/AppShell";
import { entryPath, readUpdateWindowParams } from "@/shell/boot";
import { SETTINGS_KEY } from "@/state/settings";
import type { ToolEntry } from "@/pages/registry";
import { ToolsContext } from "@/shell/tools/ToolsContext";
import { installFakeCore } from "@/platform/testing/fakeCore";
// The routes load these pages on demand. Loaded here first, their first transform (as slow as the
// machine is busy) happens before any test, not inside the time a test waits for a heading.
import "@/shell/settings/pages/AppearanceSettingsPage";
import "@/shell/settings/pages/GeneralSettingsPage";

let seen: { path: string; type: string } = { path: "", type: "" };
function LocationProbe() {
  const location = useLocation();
  seen = { path: location.pathname + location.search, type: useNavigationType() };
  return null;
}

function mountAt(path: string, tools?: readonly ToolEntry[]) {
  const tree = (
    <AppProviders>
      <MemoryRouter future={ROUTER_FUTURE} initialEntries={[path]}>
        <AppLayout />
        <LocationProbe />
      </MemoryRouter>
    </AppProviders>
  );
  return render(tools ? <ToolsContext.Provider value={tools}>{tree}</ToolsContext.Provider> : tree);
}

beforeEach(() => {
  localStorage.clear();
  installFakeCore({ "app|name": () => "Corvexa", "app|version": () => "3.7.0", "app|set_app_theme": () => null });
});
afterEach(() => setTransport(null));

describe("window kind", () => {
  it.each([
    ["?window=update&version=3.8.0", "update", { kind: "update", version: "3.8.0" }],
    ["?window=update", "main", { kind: "main" }],
    ["?window=update&version=", "main", { kind: "main" }],
    ["?window=Update&version=3.8.0", "main", { kind: "main" }],
    ["", "main", { kind: "main" }],
  ])("%j opens the %s window", (search, _, kind) => {
    expect(readUpdateWindowParams(search)).toEqual(kind);
  });
});

describe("routes", () => {
  it.each([
    ["/index.html", "/"],
    ["/", null],
    ["/settings/general", null],
  ])("the entry path %s becomes %s", (path, entry) => {
    expect(entryPath(path)).toBe(entry);
  });

  it.each([["/settings"], ["/settings/"], ["/settings/no-such-page"]])(
    "%s replaces the location with the general page",
    async (path) => {
      mountAt(path);
      expect(await screen.findByRole("heading", { level: 1, name: "General" })).toBeInTheDocument();
      expect(seen).toEqual({ path: "/settings/general", type: "REPLACE" });
    },
  );

  it("opens a settings page of a subsystem by its own path", async () => {
    mountAt("/settings/agent-integration");
    expect(await screen.findByRole("heading", { level: 1, name: "Agent Integration" })).toBeInTheDocument();
    expect(seen).toEqual({ path: "/settings/agent-integration", type: "POP" });
  });

  it("leaves the content blank for a path that names no page while the sidebar still navigates", async () => {
    const user = userEvent.setup();
    mountAt("/no-such-tool");
    expect(document.querySelector("#main-content")?.textContent).toBe("");
    await user.click(screen.getByRole("link", { name: "Home" }));
    expect(await screen.findByTestId("home-page")).toBeInTheDocument();
  });

  it("shows the home page with the tool count and a good empty state when no tool pages exist", () => {
    mountAt("/", []);
    expect(screen.getByText(/^A collection of 0 powerful developer tools/)).toBeInTheDocument();
    expect(screen.getByTestId("home-empty")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Search tools, projects, agents & terminals" })).toBeInTheDocument();
  });

  it("shows the product name and version read through the bridge", async () => {
    mountAt("/");
    await waitFor(() => expect(screen.getByTestId("app-version")).toHaveTextContent("Corvexa 3.7.0"));
  });
});

describe("sidebar", () => {
  it("collapses and expands from its button and remembers the choice", async () => {
    const user = userEvent.setup();
    mountAt("/");
    const sidebar = screen.getByTestId("sidebar");
    expect(sidebar.style.width).toBe("256px");
    await user.click(screen.getByTestId("sidebar-toggle"));
    expect(sidebar.style.width).toBe("80px");
    expect(screen.getByTestId("sidebar-toggle")).toHaveAttribute("title", "Expand sidebar (Ctrl+B)");
    expect(localStorage.getItem("sidebar-collapsed")).toBe("true");
    act(() => {
      window.dispatchEvent(new Event("corvexa:toggle-sidebar"));
    });
    expect(sidebar.style.width).toBe("256px");
  });

  it.each([
    ["a click on it", (toggle: HTMLElement) => fireEvent.pointerDown(toggle) && fireEvent.click(toggle)],
    ["its chord, the pointer kept over it", () => window.dispatchEvent(new Event("corvexa:toggle-sidebar"))],
  ])("takes the collapse button's tooltip away after %s, with no pointer move", async (_, toggleIt) => {
    mountAt("/");
    const toggle = screen.getByTestId("sidebar-toggle");
    fireEvent.mouseOver(toggle);
    expect(screen.getByTestId("sidebar-tooltip")).toHaveTextContent("Collapse sidebar (Ctrl+B)");
    act(() => {
      toggleIt(toggle);
    });
    expect(screen.getByTestId("sidebar")).toHaveAttribute("data-collapsed", "true");
    await waitFor(() => expect(screen.queryByTestId("sidebar-tooltip")).toBeNull());
    // The button keeps its new title, which the next hover shows.
    expect(toggle).toHaveAttribute("title", "Expand sidebar (Ctrl+B)");
    // The pointer brought straight back onto the button, as WebKitGTK reports it: a move, no entry.
    fireEvent.mouseMove(toggle);
    expect(screen.getByTestId("sidebar-tooltip")).toHaveTextContent("Expand sidebar (Ctrl+B)");
    fireEvent.mouseOut(toggle);
    fireEvent.mouseLeave(screen.getByTestId("sidebar"));
    await waitFor(() => expect(screen.queryByTestId("sidebar-tooltip")).toBeNull());
    fireEvent.mouseOver(toggle);
    expect(screen.getByTestId("sidebar-tooltip")).toHaveTextContent("Expand sidebar (Ctrl+B)");
  });

  it("switches to the settings list and Back returns to the remembered location with its query", async () => {
    const user = userEvent.setup();
    mountAt("/?from=test");
    await user.click(screen.getByRole("link", { name: "Settings" }));
    expect(await screen.findByRole("heading", { level: 1, name: "General" })).toBeInTheDocument();
    await user.click(screen.getByRole("link", { name: "Appearance" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Appearance" })).toBeInTheDocument();
    await user.click(screen.getAllByRole("button", { name: "Back" })[0]);
    expect(seen.path).toBe("/?from=test");
  });

  it("starting on a settings page, Back goes home", async () => {
    const user = userEvent.setup();
    mountAt("/settings/appearance");
    await screen.findByRole("heading", { level: 1, name: "Appearance" });
    await user.click(screen.getAllByRole("button", { name: "Back" })[0]);
    expect(seen.path).toBe("/");
  });

  it("moves focus with the arrow keys and collapses a section from its header", async () => {
    const user = userEvent.setup();
    mountAt("/");
    const home = screen.getByRole("link", { name: "Home" });
    home.focus();
    await user.keyboard("{ArrowDown}");
    const projects = screen.getByRole("button", { name: "Projects" });
    expect(projects).toHaveFocus();
    await user.keyboard("{ArrowLeft}");
    expect(projects).toHaveAttribute("aria-expanded", "false");
    expect(JSON.parse(localStorage.getItem("sidebar-collapsed-sections")!)).toEqual(["Projects"]);
    await user.keyboard("{Escape}");
    expect(document.querySelector("main")).toHaveFocus();
  });
});

describe("app root", () => {
  it("pushes the terminal settings once at start and follows the font size setting", async () => {
    const core = installFakeCore({ process_set_output_buffer_cap: () => null, terminal_set_shell: () => null, "app|set_app_theme": () => null });
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ fontSize: 25, terminal: { scrollbackLines: 1000, terminalShell: "fish" } }));
    render(
      <AppProviders>
        <AppShell />
      </AppProviders>,
    );
    await waitFor(() => expect(core.commands()).toContain("terminal_set_shell"));
    const terminalPushes = core.calls.filter((call) => call.cmd === "process_set_output_buffer_cap" || call.cmd.startsWith("terminal_"));
    expect(terminalPushes).toEqual([
      { cmd: "process_set_output_buffer_cap", args: { bytes: 524288 } },
      { cmd: "terminal_set_shell", args: { id: "fish" } },
    ]);
    // The quit guard and the attachment purge go once each at start; the purge carries the
    // default retention of 7 days.
    expect(core.calls.filter((call) => call.cmd === "app_set_quit_guard")).toEqual([{ cmd: "app_set_quit_guard", args: { enabled: true } }]);
    expect(core.calls.filter((call) => call.cmd === "attachment_purge")).toEqual([{ cmd: "attachment_purge", args: { maxAgeDays: 7 } }]);
    expect(document.documentElement.style.fontSize).toBe("20px");
    act(() => {
      localStorage.setItem(SETTINGS_KEY, JSON.stringify({ fontSize: 12 }));
      window.dispatchEvent(new Event("corvexa-settings-change"));
    });
    expect(document.documentElement.style.fontSize).toBe("12px");
    act(() => {
      window.dispatchEvent(new Event("corvexa-quit-guard-change"));
    });
    await waitFor(() => expect(core.commands().filter((cmd) => cmd === "app_set_quit_guard")).toHaveLength(2));
  });

  it("purges nothing when attachments are kept forever", async () => {
    const core = installFakeCore({ "app|set_app_theme": () => null });
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ attachments: { retentionDays: 0 } }));
    render(
      <AppProviders>
        <AppShell />
      </AppProviders>,
    );
    await waitFor(() => expect(core.commands()).toContain("terminal_set_shell"));
    expect(core.commands()).not.toContain("attachment_purge");
  });

  it("fails loudly when a provider hook is used outside its provider", () => {
    function Orphan() {
      useWorkspace();
      return null;
    }
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Orphan />)).toThrow("useWorkspace must be used within a WorkspaceProvider");
    } finally {
      console.error = quiet;
    }
  });
});

describe("drag regions", () => {
  it("start a window drag only for a primary press outside the controls inside them", async () => {
    const { isDragStart } = await import("@/shell/useDragRegions");
    document.body.innerHTML = '<div data-corvexa-drag-region><span id="bare">title</span><button id="control">x</button></div><p id="outside">p</p>';
    const at = (id: string, button = 0) => isDragStart({ button, target: document.getElementById(id) });
    expect(at("bare")).toBe(true);
    expect(at("bare", 2)).toBe(false);
    expect(at("control")).toBe(false);
    expect(at("outside")).toBe(false);
  });
});
