import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { ClockIcon, DocumentIcon } from "@/icons";
import { AppProviders } from "@/shell/AppProviders";
import { AppLayout } from "@/shell/AppShell";
import { buildToolRegistry, type PageModule, type ToolMeta } from "@/pages/registry";
import { ToolsContext } from "@/shell/tools/ToolsContext";
import { installFakeCore } from "@/platform/testing/fakeCore";

// Page modules whose arrival the test controls, to watch the loading state.
function deferredPage(text: string) {
  let release!: () => void;
  const arrived = new Promise<PageModule>((resolve) => {
    release = () => resolve({ default: () => <p>{text}</p> });
  });
  return { loader: () => arrived, release };
}

const descriptors: Record<string, ToolMeta> = {
  "./TextDiff.meta.ts": { id: "text-diff", name: "Text Diff", icon: DocumentIcon, description: "Compare texts", category: "Developer Tools", order: 5 },
  "./CronGenerator.meta.ts": { id: "cron-generator", name: "Cron Generator", icon: ClockIcon, description: "Cron", category: "Developer Tools", order: 20 },
  "./JsonFormatter.meta.ts": { id: "json-formatter", name: "JSON Formatter", icon: DocumentIcon, description: "Format JSON", category: "Data Tools", order: 10 },
  "./Notepad.meta.ts": { id: "notepad", name: "Notepad", icon: DocumentIcon, description: "Notes", category: "Utilities", order: 60 },
};

function fixture() {
  const pages = Object.fromEntries(Object.keys(descriptors).map((path) => [path, deferredPage(`${path} page`)]));
  const tools = buildToolRegistry(
    Object.fromEntries(Object.entries(descriptors).map(([path, meta]) => [path, { default: meta }])),
    Object.fromEntries(Object.entries(pages).map(([path, page]) => [path.replace(".meta.ts", ".tsx"), page.loader])),
  );
  return { tools, pages };
}

function mount(path: string) {
  const { tools, pages } = fixture();
  render(
    <ToolsContext.Provider value={tools}>
      <AppProviders>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={[path]}>
          <AppLayout />
        </MemoryRouter>
      </AppProviders>
    </ToolsContext.Provider>,
  );
  return pages;
}

beforeEach(() => {
  localStorage.clear();
  installFakeCore({ "app|name": () => "Corvexa", "app|version": () => "3.7.0", "app|set_app_theme": () => null });
});
afterEach(() => setTransport(null));

describe("home page", () => {
  it("lists the tools by category in category order, each section sorted by name", () => {
    mount("/");
    expect(screen.getByText(/^A collection of 4 powerful developer tools/)).toBeInTheDocument();
    const sections = screen.getAllByTestId("tool-section");
    expect(sections.map((section) => section.getAttribute("data-category"))).toEqual(["Data Tools", "Developer Tools", "Utilities"]);
    const developer = within(sections[1]).getAllByTestId("tool-card");
    expect(developer.map((card) => card.getAttribute("href"))).toEqual(["/cron-generator", "/text-diff"]);
    expect(within(developer[0]).getByText("OPEN →")).toBeInTheDocument();
    expect(screen.queryByTestId("home-empty")).toBeNull();
  });
});

describe("tool pages", () => {
  it("show Loading… until the page module arrives, and render at once on a later visit", async () => {
    const user = userEvent.setup();
    const pages = mount("/");
    const sidebar = screen.getByTestId("sidebar");
    await user.click(within(sidebar).getByRole("link", { name: "Notepad" }));
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    await act(async () => pages["./Notepad.meta.ts"].release());
    expect(await screen.findByText("./Notepad.meta.ts page")).toBeInTheDocument();
    await user.click(within(sidebar).getByRole("link", { name: "Home" }));
    await user.click(within(sidebar).getByRole("link", { name: "Notepad" }));
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(screen.getByText("./Notepad.meta.ts page")).toBeInTheDocument();
  });
});

describe("sidebar tool sections", () => {
  it("shows one section per category in registry order and gathers favourites sorted by name", async () => {
    const user = userEvent.setup();
    mount("/");
    const sidebar = screen.getByTestId("sidebar");
    const sections = Array.from(sidebar.querySelectorAll("[data-section]")).map((section) => section.getAttribute("data-section"));
    expect(sections).toEqual(["Projects", "Skills", "Data Tools", "Developer Tools", "Utilities", "External"]);
    const developer = sidebar.querySelector('[data-section="Developer Tools"]')!;
    expect(within(developer as HTMLElement).getAllByRole("link").map((link) => link.textContent)).toEqual(["Text Diff", "Cron Generator"]);

    await user.click(within(sidebar).getAllByRole("button", { name: "Add to favorites" })[2]);
    await user.click(within(sidebar).getAllByRole("button", { name: "Add to favorites" })[0]);
    const favorites = sidebar.querySelector('[data-section="Favorites"]') as HTMLElement;
    expect(within(favorites).getAllByRole("link").map((link) => link.textContent)).toEqual(["Cron Generator", "JSON Formatter"]);
    expect(JSON.parse(localStorage.getItem("corvexa-favorites")!)).toEqual(["cron-generator", "json-formatter"]);
  });

  it("reads the stored favourites after mounting, and reports stored text that is not JSON", async () => {
    localStorage.setItem("corvexa-favorites", JSON.stringify(["notepad"]));
    mount("/");
    const favorites = screen.getByTestId("sidebar").querySelector('[data-section="Favorites"]') as HTMLElement;
    expect(within(favorites).getAllByRole("link").map((link) => link.textContent)).toEqual(["Notepad"]);
    cleanup();

    const errors: unknown[][] = [];
    const spy = vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void errors.push(args));
    localStorage.setItem("corvexa-favorites", "[not json");
    mount("/");
    spy.mockRestore();
    expect(screen.getByTestId("sidebar").querySelector('[data-section="Favorites"]')).toBeNull();
    expect(errors.map((args) => args[0])).toContain("Error loading favorites from localStorage:");
    expect(errors.find((args) => args[0] === "Error loading favorites from localStorage:")?.[1]).toBeInstanceOf(SyntaxError);
    expect(localStorage.getItem("corvexa-favorites")).toBe("[not json");
  });

  it("collapses a section, keeps it collapsed in storage, and shows every entry as an icon when the sidebar is collapsed", async () => {
    const user = userEvent.setup();
    mount("/");
    const sidebar = screen.getByTestId("sidebar");
    await user.click(within(sidebar).getByRole("button", { name: "Utilities" }));
    expect(JSON.parse(localStorage.getItem("sidebar-collapsed-sections")!)).toEqual(["Utilities"]);
    const body = sidebar.querySelector('[data-section="Utilities"] [inert]');
    expect(body).not.toBeNull();
    await user.click(screen.getByTestId("sidebar-toggle"));
    expect(sidebar.querySelector('[data-section="Utilities"] [inert]')).toBeNull();
    expect(within(sidebar).getByRole("link", { name: "Notepad" })).toBeInTheDocument();
    expect(within(sidebar).queryByText("Add website")).toBeNull();
  });
});
