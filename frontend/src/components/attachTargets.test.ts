import { describe, expect, it, vi } from "vitest";
import { attachTargetAt } from "./attachTargets";

describe("drop targets", () => {
  const marked = (id: string | null) => {
    const outer = document.createElement("div");
    if (id !== null) outer.setAttribute("data-attach-target", id);
    const inner = document.createElement("span");
    outer.appendChild(inner);
    return inner;
  };
  it.each([
    [[200, 100], 2, [100, 50]],
    [[200, 100], 0, [200, 100]],
    [[200, 100], -1, [200, 100]],
    [[30, 45], 1.5, [20, 30]],
  ])("finds the element at %j divided by the ratio %s", ([x, y], ratio, point) => {
    const elementFromPoint = vi.fn(() => marked("s9"));
    expect(attachTargetAt({ x, y }, { elementFromPoint } as unknown as Document, ratio)).toBe("s9");
    expect(elementFromPoint).toHaveBeenCalledWith(...point);
  });

  it("answers none without a position, an element or a marked ancestor", () => {
    const at = (element: Element | null) => ({ elementFromPoint: () => element }) as unknown as Document;
    expect(attachTargetAt(undefined, at(marked("s1")), 1)).toBeNull();
    expect(attachTargetAt({ x: 1, y: 1 }, at(null), 1)).toBeNull();
    expect(attachTargetAt({ x: 1, y: 1 }, at(marked(null)), 1)).toBeNull();
    expect(attachTargetAt({ x: 1, y: 1 }, at(marked("")), 1)).toBeNull();
  });
});
