// A held page asks before any move of the router away from it, and the answer decides the move.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { Link, RouterProvider, createMemoryRouter, useLocation, useNavigate } from "react-router-dom";
import { describe, expect, it, vi } from "vitest";
import { DATA_ROUTER_FUTURE } from "./routerFuture";
import { useLeaveGuard } from "./leaveGuard";

type Move = (tools: { navigate: ReturnType<typeof useNavigate>; pass: (move: () => void) => void }) => void;

function mount(held: boolean, answer: boolean) {
  const ask = vi.fn(() => Promise.resolve(answer));
  const tools: { navigate?: ReturnType<typeof useNavigate>; pass?: (move: () => void) => void } = {};
  function Page() {
    const location = useLocation();
    tools.navigate = useNavigate();
    tools.pass = useLeaveGuard(held, ask).pass;
    return (
      <>
        <p data-testid="at">{location.pathname + location.search}</p>
        <Link to="/c">to c</Link>
      </>
    );
  }
  const router = createMemoryRouter([{ path: "*", element: <Page /> }], {
    initialEntries: ["/a", "/b"],
    initialIndex: 1,
    future: DATA_ROUTER_FUTURE,
  });
  render(<RouterProvider router={router} future={{ v7_startTransition: true }} />);
  const run = (move: Move) => act(() => move({ navigate: tools.navigate!, pass: tools.pass! }));
  const settled = () => [...router.state.blockers.values()].every((blocker) => blocker.state === "unblocked");
  return { ask, run, settled, at: () => screen.getByTestId("at").textContent };
}

const MOVES: Array<[string, Move, string]> = [
  ["a link", () => screen.getByRole("link", { name: "to c" }).click(), "/c"],
  ["a navigate call", ({ navigate }) => navigate("/c"), "/c"],
  ["a step back", ({ navigate }) => navigate(-1), "/a"],
  ["another query of the same page", ({ navigate }) => navigate("/b?install=2"), "/b?install=2"],
];

describe("useLeaveGuard", () => {
  for (const [name, move, target] of MOVES) {
    it(`asks before ${name}: refused, the page stays; confirmed, the move goes on`, async () => {
      const refused = mount(true, false);
      refused.run(move);
      await waitFor(() => expect(refused.ask).toHaveBeenCalledTimes(1));
      // The answer has been taken once the router holds nothing any more.
      await waitFor(() => expect(refused.settled()).toBe(true));
      expect(refused.at()).toBe("/b");
      cleanup();

      const confirmed = mount(true, true);
      confirmed.run(move);
      await waitFor(() => expect(confirmed.at()).toBe(target));
      expect(confirmed.ask).toHaveBeenCalledTimes(1);
      cleanup();
    });
  }

  it("asks nothing while not held, for the same location, or for a move the page passes", async () => {
    const free = mount(false, false);
    free.run(({ navigate }) => navigate("/c"));
    await waitFor(() => expect(free.at()).toBe("/c"));
    cleanup();

    const held = mount(true, false);
    held.run(({ navigate }) => navigate("/b"));
    held.run(({ navigate, pass }) => pass(() => navigate("/c")));
    await waitFor(() => expect(held.at()).toBe("/c"));
    expect(held.ask).not.toHaveBeenCalled();
  });
});
