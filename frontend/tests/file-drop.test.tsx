import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { FileDropZone } from "@/components/FileDropZone";
import { DRAG_DROP_EVENT, DRAG_ENTER_EVENT, DRAG_LEAVE_EVENT, WINDOW_DRAG_EVENT, filterDroppedPaths } from "@/components/fileDrop";
import { installFakeCore } from "@/platform/testing/fakeCore";

afterEach(() => setTransport(null));

describe("filterDroppedPaths", () => {
  it.each([
    [["/a/PHOTO.JPG", "/a/notes.txt", "/a/b.png"], ["png", "jpg"], ["/a/PHOTO.JPG", "/a/b.png"]],
    [["/a/notes.txt"], ["png", "jpg"], []],
    [["/a/notes.txt", "/a/x"], [], ["/a/notes.txt", "/a/x"]],
    [["/a/jpg", "/a/x.jpeg"], ["jpg"], []],
  ])("%j with %j keeps %j", (paths, extensions, kept) => {
    expect(filterDroppedPaths(paths, extensions)).toEqual(kept);
  });
});

describe("FileDropZone", () => {
  it("shows the drag over the window and passes only matching dropped files", async () => {
    const core = installFakeCore();
    const onFiles = vi.fn();
    render(<FileDropZone onFiles={onFiles} extensions={["png", "jpg"]} />);
    expect(screen.getByText("or click to browse (png, jpg)")).toBeInTheDocument();
    await waitFor(() => expect(core.calls.filter((call) => call.cmd === "event|listen")).toHaveLength(5));
    const position = { x: 10, y: 10 };
    act(() => core.emit(DRAG_ENTER_EVENT, { paths: ["/x/notes.txt"], position }));
    expect(screen.getByText("Release to add files")).toBeInTheDocument();
    act(() => core.emit(DRAG_LEAVE_EVENT, null));
    expect(screen.getByText("Drop files here")).toBeInTheDocument();
    act(() => core.emit(DRAG_ENTER_EVENT, { paths: ["/x/notes.txt"], position }));
    act(() => core.emit(DRAG_DROP_EVENT, { paths: ["/x/notes.txt"], position }));
    expect(onFiles).not.toHaveBeenCalled();
    expect(screen.getByText("Drop files here")).toBeInTheDocument();
    act(() => core.emit(DRAG_DROP_EVENT, { paths: ["/x/PHOTO.JPG", "/x/notes.txt"], position }));
    expect(onFiles).toHaveBeenCalledWith(["/x/PHOTO.JPG"]);

    // The desktop window names the phase in one event's payload.
    onFiles.mockClear();
    act(() => core.emit(WINDOW_DRAG_EVENT, { type: "enter", paths: ["/x/a.png"], position }));
    expect(screen.getByText("Release to add files")).toBeInTheDocument();
    act(() => core.emit(WINDOW_DRAG_EVENT, { type: "leave" }));
    expect(screen.getByText("Drop files here")).toBeInTheDocument();
    act(() => core.emit(WINDOW_DRAG_EVENT, { type: "bogus", paths: ["/x/b.png"], position }));
    act(() => core.emit(WINDOW_DRAG_EVENT, { type: "drop", paths: ["/x/c.png"], position }));
    expect(onFiles.mock.calls).toEqual([[["/x/c.png"]]]);
  });

  it("opens the file dialog with its filter on a click and passes the chosen paths", async () => {
    const core = installFakeCore({ "dialog|open": () => ["/y/a.png", "/y/b.png"] });
    const onFiles = vi.fn();
    render(<FileDropZone onFiles={onFiles} extensions={["png"]} filterName="Images" />);
    await userEvent.setup().click(screen.getByRole("button"));
    await waitFor(() => expect(onFiles).toHaveBeenCalledWith(["/y/a.png", "/y/b.png"]));
    expect(core.calls.find((call) => call.cmd === "dialog|open")?.args).toEqual({
      options: { multiple: true, filters: [{ name: "Images", extensions: ["png"] }] },
    });
  });

  it("writes a dialog failure to the console and passes nothing", async () => {
    installFakeCore({ "dialog|open": () => { throw new Error("no portal"); } });
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const onFiles = vi.fn();
    try {
      render(<FileDropZone onFiles={onFiles} />);
      await userEvent.setup().click(screen.getByRole("button"));
      await waitFor(() => expect(logged).toHaveBeenCalledWith("File dialog failed:", expect.objectContaining({ message: "no portal" })));
      expect(onFiles).not.toHaveBeenCalled();
    } finally {
      logged.mockRestore();
    }
  });
});
