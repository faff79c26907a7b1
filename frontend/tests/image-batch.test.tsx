import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { baseName, fileCount, totals } from "@/pages/tools/image-tools/images";
import { useBatchProcessor } from "@/pages/tools/image-tools/useBatchProcessor";

describe("baseName", () => {
  it.each([
    ["/a/b/photo.png", "photo.png"],
    ["C:\\pics\\shot.JPG", "shot.JPG"],
    ["/a/b/", "b"],
    ["//", ""],
    ["", ""],
  ])("%j gives %j", (path, name) => expect(baseName(path)).toBe(name));
});

describe("batch headings", () => {
  it("sums only items with a result and counts files", () => {
    expect(totals([{ outputPath: "a", bytesBefore: 10, bytesAfter: 4, width: 1, height: 1 }, undefined])).toEqual({ before: 10, after: 4 });
    expect([fileCount(1), fileCount(2), fileCount(0)]).toEqual(["1 file", "2 files", "0 files"]);
  });
});

// A deferred answer per call, so a test decides when each call finishes.
function controlled() {
  const calls: { path: string; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const fn = (item: { path: string }) => new Promise<string>((resolve, reject) => calls.push({ path: item.path, resolve, reject }));
  return { calls, fn };
}

describe("useBatchProcessor", () => {
  it("lists new paths once, numbers ids from f0 and keeps repeats within one call", () => {
    const { result } = renderHook(() => useBatchProcessor<string>());
    act(() => result.current.addFiles(["/x/a.png", "/x/b.png"]));
    act(() => result.current.addFiles(["/x/a.png", "/x/c.png", "/x/c.png"]));
    expect(result.current.items.map((i) => [i.id, i.fileName])).toEqual([
      ["f0", "a.png"],
      ["f1", "b.png"],
      ["f2", "c.png"],
      ["f3", "c.png"],
    ]);
    act(() => result.current.remove("f1"));
    expect(result.current.items.map((i) => i.id)).toEqual(["f0", "f2", "f3"]);
  });

  it("keeps three calls in flight, records answers and failures, and a stop lets the running ones finish", async () => {
    const { result } = renderHook(() => useBatchProcessor<string>(3));
    act(() => result.current.addFiles(["/1.png", "/2.png", "/3.png", "/4.png", "/5.png"]));
    const { calls, fn } = controlled();
    let finished!: Promise<void>;
    act(() => {
      finished = result.current.run(fn);
    });
    await waitFor(() => expect(calls).toHaveLength(3));
    expect(result.current.running).toBe(true);
    expect(result.current.items.map((i) => i.status)).toEqual(["processing", "processing", "processing", "pending", "pending"]);
    act(() => result.current.cancel());
    await act(async () => {
      calls[0].resolve("one");
      calls[1].reject("Cannot decode /2.png: broken");
      calls[2].resolve("three");
      await finished;
    });
    expect(calls).toHaveLength(3);
    expect(result.current.running).toBe(false);
    expect(result.current.items.map((i) => i.status)).toEqual(["done", "error", "done", "pending", "pending"]);
    expect(result.current.items[1].error).toBe("Cannot decode /2.png: broken");
    expect(result.current.items[0].result).toBe("one");

    // The next run goes over the whole list again.
    const second = controlled();
    act(() => {
      result.current.resetResults();
      finished = result.current.run(second.fn);
    });
    await waitFor(() => expect(second.calls).toHaveLength(3));
    await act(async () => {
      for (let i = 0; i < 5; i++) {
        await waitFor(() => expect(second.calls.length).toBeGreaterThan(i));
        second.calls[i].resolve(`r${i}`);
      }
      await finished;
    });
    expect(second.calls.map((c) => c.path)).toEqual(["/1.png", "/2.png", "/3.png", "/4.png", "/5.png"]);
    expect(result.current.items.every((i) => i.status === "done")).toBe(true);
  });
});

describe("EXIF inspector rules", () => {
  it("groups entries in first-seen order and builds the map address from the GPS text", async () => {
    const { groupEntries, mapUrl } = await import("@/pages/tools/image-tools/exif");
    const entries = [
      { tag: "Make", value: '"C"', group: "primary" },
      { tag: "XResolution", value: "96", group: "thumbnail" },
      { tag: "GPSLatitude", value: "1", group: "primary" },
    ];
    expect(groupEntries(entries).map(([group, list]) => [group, list.map((e) => e.tag)])).toEqual([
      ["primary", ["Make", "GPSLatitude"]],
      ["thumbnail", ["XResolution"]],
    ]);
    expect(mapUrl("48.858233,2.294500")).toBe("https://www.openstreetmap.org/?mlat=48.858233&mlon=2.294500&zoom=15");
    expect(mapUrl("-0.000000,-2.5", "https://map.test/")).toBe("https://map.test/?mlat=-0.000000&mlon=-2.5&zoom=15");
  });
});
