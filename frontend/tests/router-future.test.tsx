// The application's router takes up the router's coming behaviours, so it prints no warning about
// them. A file of its own: the router warns once per module instance, and no other router here may
// have used up that warning first.
import { render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { AppProviders } from "@/shell/AppProviders";
import { AppShell } from "@/shell/AppShell";

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

it("the application's router prints no future-flag warning", async () => {
  installFakeCore({ "app|name": () => "Corvexa", "app|version": () => "3.7.0", "app|set_app_theme": () => null });
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  render(
    <AppProviders>
      <AppShell />
    </AppProviders>,
  );
  await screen.findByRole("navigation", { name: "Sidebar" });
  expect(warn.mock.calls.map((args) => String(args[0])).filter((text) => text.includes("Future Flag"))).toEqual([]);
});
