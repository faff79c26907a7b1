import { act, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { setTransport, type EventSink } from "@/platform";
import { FirstPage } from "./FirstPage";

afterEach(() => setTransport(null));

it("shows the product read through the bridge and the events it receives", async () => {
  let sink: EventSink | null = null;
  setTransport({
    kind: "http",
    invoke: async (cmd) => ({ "app|name": "Corvexa", "app|version": "3.7.0" })[cmd] ?? null,
    subscribe: async (s) => {
      sink = s;
      return () => (sink = null);
    },
  });
  render(<FirstPage />);
  expect(await screen.findByText("Version 3.7.0")).toBeInTheDocument();
  expect(screen.getByTestId("app-name")).toHaveTextContent("Corvexa");
  await act(async () => sink?.("projects-changed", null));
  expect(screen.getByTestId("events")).toHaveTextContent("projects-changed");
});

it("shows the bridge's refusal instead of the version", async () => {
  setTransport({
    kind: "none",
    invoke: () => Promise.reject(new Error("no bridge")),
    subscribe: async () => () => undefined,
  });
  render(<FirstPage />);
  expect(await screen.findByRole("alert")).toHaveTextContent("no bridge");
});
