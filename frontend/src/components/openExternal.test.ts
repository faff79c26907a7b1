import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { openExternal } from "./openExternal";

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe("openExternal", () => {
  it("hands the address to the system and tells nobody when that worked", async () => {
    installFakeCore({ "opener|open_url": () => null });
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    expect(await openExternal("https://example.org/")).toBe(true);
    expect(alert).not.toHaveBeenCalled();
  });

  it("tells the user when no program opens the address and no page can be opened either", async () => {
    installFakeCore({ "opener|open_url": () => { throw new Error("No application is set up to open https://example.org/"); } });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(window, "open").mockReturnValue(null);
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    expect(await openExternal("https://example.org/")).toBe(false);
    expect(alert).toHaveBeenCalledWith(
      "Could not open https://example.org/ via the system opener: No application is set up to open https://example.org/",
    );
  });
});
