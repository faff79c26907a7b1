import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { openLink } from "./emulator";

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe("a link opened from the terminal", () => {
  it("tells the user when no program opens it and the window opens no page", async () => {
    installFakeCore({ "opener|open_url": () => { throw new Error("No application is set up to open https://example.org/x"); } });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(window, "open").mockReturnValue(null);
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    openLink("https://example.org/x");
    await vi.waitFor(() =>
      expect(alert).toHaveBeenCalledWith("Could not open https://example.org/x via the system opener: No application is set up to open https://example.org/x"),
    );
  });
});
