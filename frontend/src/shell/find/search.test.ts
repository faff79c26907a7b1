import { afterEach, describe, expect, it } from "vitest";
import { clearFindHighlights, inputForMatch, runFindSearch, wrapIndex } from "./search";

function page(html: string): HTMLElement {
  document.body.innerHTML = `<main>${html}</main>`;
  return document.querySelector("main")!;
}

afterEach(() => (document.body.innerHTML = ""));

describe("runFindSearch", () => {
  it("matches literally and ignoring case, one range per match, without touching the text nodes", () => {
    const root = page("<p>a.b axb A.B</p><div>abc <b>ABC</b></div><script>abc</script>");
    const before = Array.from(root.querySelectorAll("p, div, b")).map((el) => el.firstChild);
    const dots = runFindSearch(root, "a.b");
    expect(dots.ranges.map((r) => r.toString())).toEqual(["a.b", "A.B"]);
    expect(runFindSearch(root, "ABC").count).toBe(2);
    // The same text nodes are still in place: nothing was split or replaced.
    expect(Array.from(root.querySelectorAll("p, div, b")).map((el) => el.firstChild)).toEqual(before);
    expect(root.querySelector("p")!.childNodes).toHaveLength(1);
  });

  it("searches nothing for a blank query and keeps spaces of a non-blank one", () => {
    const root = page("<p>one two</p>");
    expect(runFindSearch(root, "   ").count).toBe(0);
    expect(runFindSearch(root, "e t").count).toBe(1);
    expect(runFindSearch(null, "one").count).toBe(0);
  });

  it("counts read-only inputs after the page text and mirrors read-only text areas", () => {
    const root = page(
      '<p>key</p><input readonly value="key key"><input value="key"><textarea readonly>a key, another key</textarea><textarea>key</textarea>',
    );
    const textarea = root.querySelector<HTMLTextAreaElement>("textarea[readonly]")!;
    const result = runFindSearch(root, "KEY");
    // page text 1 + mirror 2, then the read-only input's 2; editable fields are not searched.
    expect(result.count).toBe(5);
    expect(result.ranges).toHaveLength(3);
    expect(textarea.style.display).toBe("none");
    expect(textarea.previousElementSibling?.hasAttribute("data-find-mirror")).toBe(true);
    expect(textarea.previousElementSibling?.textContent).toBe("a key, another key");
    expect(inputForMatch(result, 2)).toBeNull();
    expect(inputForMatch(result, 3)).toBe(root.querySelector("input[readonly]"));
    expect(inputForMatch(result, 5)).toBeNull();

    clearFindHighlights(result);
    expect(root.querySelector("[data-find-mirror]")).toBeNull();
    expect(textarea.hasAttribute("style")).toBe(false);
    expect(root.innerHTML).toBe(
      '<p>key</p><input readonly="" value="key key"><input value="key"><textarea readonly="">a key, another key</textarea><textarea>key</textarea>',
    );
  });

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [0, 1, 0, 0],
  ])("from %i stepping %i among %i lands on %i", (index, delta, count, expected) => {
    expect(wrapIndex(index, delta, count)).toBe(expected);
  });
});
