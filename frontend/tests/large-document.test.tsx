import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { setTransport } from "@/platform";
import { installFakeCore, type FakeCore } from "@/platform/testing/fakeCore";
import { HEAD_LINES, LARGE_TEXT_CHARS, LARGE_TEXT_LINES, headOf, isLargeText, lineCount, pastedInto } from "@/pages/large-text";
import { shownResult } from "@/pages/tools/rules/jq-playground";
import { shownOutput } from "@/pages/tools/rules/json-formatter";
import { forgetPageStates, PAGE_STATE_PREFIX } from "@/state/usePersistentState";
import { ClipboardDetectionProvider, useClipboardDetection } from "@/providers/clipboardDetection";
import { useState, type ReactNode } from "react";
import JqPlayground from "@/pages/tools/JqPlayground";
import JsonFormatter from "@/pages/tools/JsonFormatter";
import YamlValidator from "@/pages/tools/YamlValidator";

describe("which texts are held outside the box", () => {
  it.each([
    ["a short text", "abc", false],
    ["one character below the size", "x".repeat(LARGE_TEXT_CHARS - 1), false],
    ["the size", "x".repeat(LARGE_TEXT_CHARS), true],
    ["one line below the count", "\n".repeat(LARGE_TEXT_LINES - 2), false],
    ["the line count in a small text", "\n".repeat(LARGE_TEXT_LINES - 1), true],
  ])("%s", (_name, text, large) => {
    expect(isLargeText(text)).toBe(large);
  });

  it.each([
    ["", 1],
    ["a", 1],
    ["a\n", 2],
    ["a\nb\nc", 3],
  ])("counts the lines of %j as %i", (text, lines) => {
    expect(lineCount(text)).toBe(lines);
  });

  it("puts a paste where the selection was", () => {
    expect(pastedInto("head [sel] tail", 5, 10, "NEW")).toBe("head NEW tail");
  });
});

describe("the first part of a text", () => {
  it.each([
    ["a text within both bounds", "a\nb", 10, 5, "a\nb", true],
    ["whole lines within the characters", "aaa\nbbb\nccc", 9, Infinity, "aaa\nbbb", false],
    ["whole lines within the line count", "a\nb\nc\nd", 100, 2, "a\nb", false],
    ["one line longer than the characters, cut", "abcdefgh", 3, Infinity, "abc", false],
    ["a first line longer than the characters", "abcdefgh\nij", 3, Infinity, "abc", false],
    ["a final line feed kept as the text's end", "ab\n", 10, Infinity, "ab\n", true],
  ])("%s", (_name, text, chars, lines, head, whole) => {
    expect(headOf(text, chars, lines)).toEqual({ text: head, whole });
  });
});

describe("the jq result the output area shows", () => {
  it("shows a result within the bound whole, without a note", () => {
    expect(shownResult("[\n  1\n]", 100)).toEqual({ text: "[\n  1\n]", note: "" });
  });
  it("cuts a longer result after a whole line and says how much it shows", () => {
    const text = Array.from({ length: 1000 }, (_, i) => `  ${i},`).join("\n");
    const shown = shownResult(text, 100);
    expect(text.startsWith(shown.text)).toBe(true);
    expect(text[shown.text.length]).toBe("\n");
    expect(shown.note).toBe(`Showing the first ${lineCount(shown.text)} of 1,000 lines.`);
  });
});

// A JSON text past the size at which a box holds it: one long array of records.
const LARGE_JSON = `[${Array.from({ length: Math.ceil(LARGE_TEXT_CHARS / 30) }, (_, i) => `{"id":${i},"name":"item ${i}"}`).join(",")}]`;
const LARGE_YAML = Array.from({ length: LARGE_TEXT_LINES }, (_, i) => `key${i}: ${i}`).join("\n");

// Pastes over the box's whole text, as after Ctrl+A.
function paste(box: HTMLElement, text: string) {
  const area = box as HTMLTextAreaElement;
  area.setSelectionRange(0, area.value.length);
  fireEvent.paste(box, { clipboardData: { getData: (type: string) => (type === "text/plain" ? text : "") } });
}

function Shell({ children }: { children: ReactNode }) {
  return (
    <MemoryRouter>
      <ClipboardDetectionProvider readText={async () => null}>{children}</ClipboardDetectionProvider>
    </MemoryRouter>
  );
}

let core: FakeCore;
let clipboard: string;
beforeEach(() => {
  clipboard = "";
  core = installFakeCore({
    jq_eval: (args) => [JSON.stringify((args as { input: string }).input.length)],
    "clipboard|write_text": (args) => {
      clipboard = (args as { text: string }).text;
      return null;
    },
    "event|listen": () => 1,
  });
});
afterEach(() => {
  setTransport(null);
  forgetPageStates();
  localStorage.clear();
});

const PAGES = [
  ["jq Playground", () => <JqPlayground />, "Input JSON", LARGE_JSON],
  ["JSON Formatter", () => <JsonFormatter />, "Input JSON", LARGE_JSON],
  ["YAML Validator", () => <YamlValidator />, "YAML Input", LARGE_YAML],
] as const;

describe.each(PAGES)("the %s page with a large document", (_name, Page, label, large) => {
  const mount = () => render(<Shell><Page /></Shell>);

  it("holds a pasted large text outside the box, shows its size and first lines, and edits it on request", async () => {
    mount();
    paste(screen.getByRole("textbox", { name: label }), large);
    const held = await screen.findByRole("group", { name: label });
    expect(screen.queryByRole("textbox", { name: label })).toBeNull();
    expect(screen.getByTestId("held-document-size")).toHaveTextContent(`${large.length.toLocaleString("en-US")} characters • ${lineCount(large).toLocaleString("en-US")} lines`);
    expect(screen.getByTestId("held-document-head").textContent).toBe(headOf(large, 4096, HEAD_LINES).text);
    expect(held).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Edit as text" }));
    const box = (await screen.findByRole("textbox", { name: label })) as HTMLTextAreaElement;
    expect(box.value).toBe(large);
    // Typing into it keeps it in the box.
    fireEvent.change(box, { target: { value: `${large} ` } });
    expect(screen.getByRole("textbox", { name: label })).toHaveValue(`${large} `);
  });

  it("copies the whole held text", async () => {
    mount();
    paste(screen.getByRole("textbox", { name: label }), large);
    await screen.findByRole("group", { name: label });
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await waitFor(() => expect(clipboard.length).toBe(large.length));
    expect(clipboard === large).toBe(true);
  });

  it("leaves a small paste to the box", () => {
    mount();
    const box = screen.getByRole("textbox", { name: label });
    const event = new Event("paste", { bubbles: true, cancelable: true });
    Object.assign(event, { clipboardData: { getData: () => "a: 1" } });
    act(() => void box.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(false);
    expect(screen.queryByRole("group", { name: label })).toBeNull();
  });
});

describe("a held document and auto-save", () => {
  it("is never written to local storage, and comes back held within the session", async () => {
    const first = render(<MemoryRouter><JqPlayground /></MemoryRouter>);
    paste(screen.getByRole("textbox", { name: "Input JSON" }), LARGE_JSON);
    await screen.findByRole("group", { name: "Input JSON" });
    first.unmount();
    expect(localStorage.getItem(`${PAGE_STATE_PREFIX}jq-playground`) ?? "").not.toContain('"id":1,');
    render(<MemoryRouter><JqPlayground /></MemoryRouter>);
    expect(await screen.findByRole("group", { name: "Input JSON" })).toBeInTheDocument();
    expect(screen.queryByRole("textbox", { name: "Input JSON" })).toBeNull();
  });
});

describe("the jq playground with a held document", () => {
  it("evaluates the whole held text", async () => {
    render(<MemoryRouter><JqPlayground /></MemoryRouter>);
    paste(screen.getByRole("textbox", { name: "Input JSON" }), LARGE_JSON);
    await waitFor(() => expect(screen.getByTestId("jq-output")).toHaveTextContent(String(LARGE_JSON.length)));
    const calls = core.calls.filter((call) => call.cmd === "jq_eval");
    expect((calls.at(-1)?.args as { input: string }).input === LARGE_JSON).toBe(true);
  });
});

describe("the JSON formatter opened with a large document", () => {
  // The palette's clipboard suggestion hands the page its text before it opens.
  function Opener() {
    const { setPrefill } = useClipboardDetection();
    const [open, setOpen] = useState(false);
    return open ? <JsonFormatter /> : <button onClick={() => (setPrefill("json-formatter", LARGE_JSON), setOpen(true))}>open</button>;
  }
  it("holds it outside the box from the start", async () => {
    render(<Shell><Opener /></Shell>);
    fireEvent.click(screen.getByRole("button", { name: "open" }));
    expect(await screen.findByRole("group", { name: "Input JSON" })).toBeInTheDocument();
    expect(screen.getByText(`${LARGE_JSON.length} characters`)).toBeInTheDocument();
  });
});

describe("the JSON formatter's output", () => {
  // Formats `input`, whose formatted form is `output`, and waits for the output's count.
  async function format(input: string, output: string) {
    render(<Shell><JsonFormatter /></Shell>);
    fireEvent.change(screen.getByRole("textbox", { name: "Input JSON" }), { target: { value: input } });
    fireEvent.click(screen.getByRole("button", { name: "Format" }));
    await screen.findByText(`${output.length} characters • ${lineCount(output)} lines`);
  }

  // A JSON string formats to itself: an output of exactly `length` characters on one line.
  it.each([
    ["one character below the size, in its box", LARGE_TEXT_CHARS - 1, false],
    ["of the size, held outside it", LARGE_TEXT_CHARS, true],
  ])("an output %s", async (_name, length, held) => {
    const input = JSON.stringify("x".repeat(length - 2));
    await format(input, input);
    expect(screen.queryByRole("group", { name: "Formatted Output" }) !== null).toBe(held);
    const box = screen.queryByRole("textbox", { name: "Formatted Output" }) as HTMLTextAreaElement | null;
    expect(box === null).toBe(held);
    if (box) expect(box.value === input).toBe(true);
  });

  it("holds a large output with its size, first lines and how much they are, copies it whole and puts its start in the box on request", async () => {
    // Past the part of the output the box holds (2 MiB), so the box shows its start with a note.
    const input = `[${Array.from({ length: 80_000 }, (_, i) => `{"id":${i},"name":"item ${i}"}`).join(",")}]`;
    const output = JSON.stringify(JSON.parse(input), null, 2);
    await format(input, output);
    const held = await screen.findByRole("group", { name: "Formatted Output" });
    const head = headOf(output, 4096, HEAD_LINES).text;
    expect(within(held).getByTestId("held-document-size")).toHaveTextContent(`${output.length.toLocaleString("en-US")} characters • ${lineCount(output).toLocaleString("en-US")} lines`);
    expect(within(held).getByTestId("held-document-head").textContent).toBe(head);
    expect(within(held).getByTestId("held-document-note")).toHaveTextContent(`Showing the first ${HEAD_LINES} of ${lineCount(output).toLocaleString("en-US")} lines; Copy Output copies all of it.`);

    fireEvent.click(within(held).getByRole("button", { name: "Copy" }));
    await waitFor(() => expect(clipboard.length).toBe(output.length));
    expect(clipboard === output).toBe(true);

    fireEvent.click(within(held).getByRole("button", { name: "Show as text" }));
    const box = (await screen.findByRole("textbox", { name: "Formatted Output" })) as HTMLTextAreaElement;
    const shown = shownOutput(output);
    expect(shown.note).not.toBe("");
    expect(box.value === shown.text).toBe(true);
    expect(box).toHaveAttribute("readonly");
    expect(screen.getByText(shown.note)).toBeInTheDocument();
    expect(screen.queryByRole("group", { name: "Formatted Output" })).toBeNull();
  });
});
