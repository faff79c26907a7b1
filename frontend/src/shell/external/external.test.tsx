import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { EXTERNAL_PAGES_KEY, ExternalPagesProvider, FALLBACK_FAVICON, hostnameOf, isValidWebsiteUrl, newExternalPageId } from "@/providers/externalPages";
import { installFakeCore } from "@/platform/testing/fakeCore";
import ExternalPageView from "./ExternalPageView";
import ExternalPagesSettingsPage from "./ExternalPagesSettingsPage";
import { sandboxFor } from "./frame";

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(window, "alert").mockImplementation(() => {});
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("saved-website helpers", () => {
  it.each([
    ["example.com", true],
    ["http://example.com", true],
    ["https://", false],
    ["not a url", false],
    ["", false],
  ])("isValidWebsiteUrl(%j) is %s", (text, valid) => expect(isValidWebsiteUrl(text)).toBe(valid));

  it("names hosts and makes base-36 ids", () => {
    expect(hostnameOf("https://docs.example.com/a")).toBe("docs.example.com");
    expect(hostnameOf("nope")).toBe("Unknown");
    expect(newExternalPageId(36 ** 3, 0.5)).toBe("1000" + "i");
  });

  it.each([
    ["https://example.com/x", "http://127.0.0.1:4000", true],
    ["http://127.0.0.1:4000/page", "http://127.0.0.1:4000", false],
    ["/relative", "http://127.0.0.1:4000", false],
    ["corvexa://localhost/", "corvexa://localhost", false],
  ])("framing %s inside %s keeps allow-same-origin: %s", (url, origin, kept) => {
    const tokens = sandboxFor(url, origin).split(" ");
    expect(tokens.includes("allow-same-origin")).toBe(kept);
    expect(tokens).toContain("allow-scripts");
  });
});

function renderSettings() {
  return render(
    <ExternalPagesProvider>
      <MemoryRouter future={ROUTER_FUTURE}>
        <ExternalPagesSettingsPage />
      </MemoryRouter>
    </ExternalPagesProvider>,
  );
}

describe("adding a website", () => {
  it("validates, adds with fetched metadata, refuses the same text again and falls back when the fetch fails", async () => {
    let fail = false;
    const core = installFakeCore({
      fetch_url_metadata: (args) => {
        if (fail) throw new Error("offline");
        return { title: "T".repeat(60), favicon: "https://example.com/i.png", url: "https://" + (args as { url: string }).url };
      },
    });
    const user = userEvent.setup();
    renderSettings();
    const field = screen.getByLabelText("Add External Website:");
    await user.type(field, "   {Enter}");
    expect(screen.getByText("Please enter a URL")).toBeInTheDocument();
    await user.clear(field);
    await user.type(field, "http://{Enter}");
    expect(screen.getByText("Please enter a valid URL")).toBeInTheDocument();
    await user.clear(field);
    await user.type(field, "example.com{Enter}");
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith("External page added successfully!"));
    expect(field).toHaveValue("");
    const stored = JSON.parse(localStorage.getItem(EXTERNAL_PAGES_KEY)!);
    expect(stored).toHaveLength(1);
    expect(Object.keys(stored[0])).toEqual(["title", "favicon", "url", "id", "addedAt"]);
    expect(stored[0]).toMatchObject({ title: "T".repeat(47) + "...", url: "https://example.com" });
    expect(stored[0].addedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(core.calls.find((c) => c.cmd === "fetch_url_metadata")?.args).toEqual({ url: "example.com" });

    await user.type(field, "https://example.com{Enter}");
    expect(await screen.findByText("This URL has already been added")).toBeInTheDocument();
    fail = true;
    await user.clear(field);
    await user.type(field, "other.example.org/path{Enter}");
    await waitFor(() => expect(JSON.parse(localStorage.getItem(EXTERNAL_PAGES_KEY)!)).toHaveLength(2));
    expect(JSON.parse(localStorage.getItem(EXTERNAL_PAGES_KEY)!)[1]).toMatchObject({
      title: "other.example.org",
      favicon: FALLBACK_FAVICON,
      url: "https://other.example.org/path",
    });
    expect(screen.getByText("Saved Pages (2):")).toBeInTheDocument();
  });

  it("replaces unreadable stored text with an empty list at start", () => {
    localStorage.setItem(EXTERNAL_PAGES_KEY, "{oops");
    renderSettings();
    expect(localStorage.getItem(EXTERNAL_PAGES_KEY)).toBe("[]");
    expect(console.error).toHaveBeenCalledWith("Failed to load external pages from storage:", expect.anything());
  });
});

describe("ExternalPageView", () => {
  function renderView(at: string) {
    return render(
      <ExternalPagesProvider>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={[at]}>
          <Routes>
            <Route path="/external/:pageId" element={<ExternalPageView />} />
          </Routes>
        </MemoryRouter>
      </ExternalPagesProvider>,
    );
  }

  it("shows Page Not Found for an unknown id", () => {
    renderView("/external/nope");
    expect(screen.getByRole("heading", { name: "Page Not Found" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Go to Settings" })).toBeInTheDocument();
  });

  it("waits 500 ms, then frames the site sandboxed and without clipboard reads", () => {
    vi.useFakeTimers();
    localStorage.setItem(
      EXTERNAL_PAGES_KEY,
      JSON.stringify([{ title: "Docs", favicon: "", url: "https://docs.example.com/", id: "abc", addedAt: "2026-01-02T03:04:05.000Z" }]),
    );
    renderView("/external/abc");
    expect(screen.getByText("Loading external page...")).toBeInTheDocument();
    expect(document.querySelector("iframe")).toBeNull();
    act(() => void vi.advanceTimersByTime(500));
    const frame = document.querySelector<HTMLIFrameElement>("#external-page-iframe")!;
    expect(frame.getAttribute("src")).toBe("https://docs.example.com/");
    expect(frame.getAttribute("title")).toBe("Docs");
    expect(frame.getAttribute("allow")).toBe("clipboard-write");
    expect(frame.getAttribute("sandbox")).toContain("allow-scripts");
  });
});
