import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentTool } from "@/providers/workspace";
import { bytesToBase64 } from "@/platform";
import { SETTINGS_KEY } from "@/state/settings";
import {
  applyTemplate,
  attachmentText,
  escapePath,
  isAttachmentPaste,
  isBarePaste,
  pasteAttachments,
  pastedExtension,
  pastedFiles,
  pastedNameHint,
  MAX_PASTED_BYTES,
  pathPlatform,
  quotePath,
  sessionTemplate,
  tooLargeMessage,
  type AttachmentCore,
  type PasteTarget,
  type SaveRequest,
} from ".";

describe("path syntax", () => {
  it.each([
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Darwin/23.0", "unix"],
    ["", "Darwin WINDOWS", "unix"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "unix"],
    ["", "", "unix"],
  ] as const)("platform %j with %j is %s", (platform, userAgent, expected) => {
    expect(pathPlatform(platform, userAgent)).toBe(expected);
  });

  it.each([
    ["/home/me/shot.png", "/home/me/shot.png"],
    ["a~b/c-d_e.f", "a~b/c-d_e.f"],
    ["~/shot.png", "'~/shot.png'"],
    ["/tmp/my shot.png", "'/tmp/my shot.png'"],
    ["/tmp/it's.png", "'/tmp/it'\\''s.png'"],
    ["/tmp/naïve.png", "'/tmp/naïve.png'"],
    ["/tmp/$HOME", "'/tmp/$HOME'"],
  ])("unix quoting of %j is %j", (path, expected) => {
    expect(quotePath(path, "unix")).toBe(expected);
  });

  it.each([
    ["/tmp/plain.png", "/tmp/plain.png"],
    ['/tmp/my file\'s "x"\\y.png', '/tmp/my\\ file\\\'s\\ \\"x\\"\\\\y.png'],
    ["/tmp/tab\there", "/tmp/tab\\\there"],
  ])("unix escaping of %j is %j", (path, expected) => {
    expect(escapePath(path, "unix")).toBe(expected);
  });

  it("windows quotes both forms in double quotes and leaves the inside alone", () => {
    expect(quotePath('C:\\Users\\me\\my "shot".png', "windows")).toBe('"C:\\Users\\me\\my "shot".png"');
    expect(escapePath("C:\\a b\\c.png", "windows")).toBe('"C:\\a b\\c.png"');
    expect(quotePath("C:\\plain.png", "windows")).toBe('"C:\\plain.png"');
  });
});

describe("templates", () => {
  it.each([
    ["{path}", "/tmp/a b.png", "'/tmp/a b.png'"],
    ["  ", "/tmp/a b.png", "'/tmp/a b.png'"],
    ["@{escapedPath}", "/tmp/a b.png", "@/tmp/a\\ b.png"],
    [" see ", "/tmp/a b.png", "see'/tmp/a b.png'"],
    ["{rawPath}", "/tmp/a b.png", "/tmp/a b.png"],
    ["{path} {path}", "/x", "/x /x"],
    ["[{rawPath}|{escapedPath}|{path}]", "/a b", "[/a b|/a\\ b|'/a b']"],
    // The path's own braces are not placeholders: it is substituted once, as it is.
    ["{path} {rawPath}", "/tmp/{rawPath}.png", "'/tmp/{rawPath}.png' /tmp/{rawPath}.png"],
    ["@{escapedPath}", "/tmp/{path}", "@/tmp/{path}"],
  ])("%j with %j gives %j", (template, path, expected) => {
    expect(applyTemplate(template, path, "unix")).toBe(expected);
  });

  it.each([
    [[], "{path}", "unix", ""],
    [["", ""], "{path}", "unix", ""],
    [["/a", "", "/b c"], "{path}", "unix", "/a '/b c' "],
    [["C:\\Users\\me\\shot.png"], "{path}", "windows", '"C:\\Users\\me\\shot.png" '],
    [["C:\\Users\\me\\shot.png"], "@{escapedPath}", "windows", '@"C:\\Users\\me\\shot.png" '],
  ] as const)("the text for %j through %j on %s is %j", (paths, template, platform, expected) => {
    expect(attachmentText(paths, template, platform)).toBe(expected);
  });

  const tool = (id: string, attachmentTemplate?: string | null): AgentTool => ({ id, name: id, command: id, args: [], enabled: true, builtin: true, attachmentTemplate });
  it.each([
    ["a terminal, whatever its tool says", "{path}", { kind: "terminal", agentToolId: "gemini" }, [tool("gemini", "X{path}")]],
    ["a gemini agent whose tool sets none", "@{escapedPath}", { kind: "agent", agentToolId: "gemini" }, [tool("gemini")]],
    ["a gemini agent whose tool is not listed", "@{escapedPath}", { kind: "agent", agentToolId: "gemini" }, []],
    ["a gemini agent whose tool's template is blank", "@{escapedPath}", { kind: "agent", agentToolId: "gemini" }, [tool("gemini", "   ")]],
    ["an agent with its tool's own template, trimmed", "look at {rawPath}", { kind: "agent", agentToolId: "claude" }, [tool("claude", "  look at {rawPath} ")]],
    ["a claude agent whose tool sets none", "{path}", { kind: "agent", agentToolId: "claude" }, [tool("claude", null)]],
    ["an agent without a tool", "{path}", { kind: "agent", agentToolId: null }, [tool("gemini")]],
  ] as const)("%s uses %j", (_, expected, session, tools) => {
    expect(sessionTemplate(session, tools)).toBe(expected);
  });
});

// The page sees clipboard data only through these members.
function clipboard({ text = "", files = [] as File[], types = [] as string[], items = [] as { kind: string; file?: File }[] } = {}): DataTransfer {
  return {
    getData: (type: string) => (type === "text/plain" ? text : ""),
    files: files as unknown as FileList,
    types,
    items: items.map((item) => ({ kind: item.kind, getAsFile: () => item.file ?? null })) as unknown as DataTransferItemList,
  } as unknown as DataTransfer;
}

const file = (bytes: number[] | Uint8Array, name = "", type = "") => new File([new Uint8Array(bytes)], name, { type });

describe("pastes", () => {
  const shot = file([1, 2, 3], "image.png", "image/png");
  it.each([
    ["no clipboard data", false, null],
    ["text with an image", false, clipboard({ text: "hello", files: [shot], types: ["text/plain", "Files"] })],
    ["plain text", false, clipboard({ text: "hello", types: ["text/plain"] })],
    ["an image", true, clipboard({ files: [shot], types: ["Files"] })],
    ["only the Files type", true, clipboard({ types: ["Files"] })],
    ["a URI list", true, clipboard({ types: ["text/uri-list"] })],
    ["an item of kind file", true, clipboard({ items: [{ kind: "file" }] })],
    ["an HTML fragment", false, clipboard({ types: ["text/html"], items: [{ kind: "string" }] })],
  ])("%s is an attachment paste: %s", (_, expected, data) => {
    expect(isAttachmentPaste(data)).toBe(expected);
  });

  it.each([
    ["no clipboard data", false, null],
    ["nothing at all", true, clipboard()],
    ["plain text", false, clipboard({ text: "hello", types: ["text/plain"] })],
    ["an image", false, clipboard({ files: [shot] })],
    ["an empty plain text, as a paste as plain text gives", true, clipboard({ types: ["text/plain"], items: [{ kind: "string" }] })],
    ["an HTML fragment", false, clipboard({ types: ["text/html"], items: [{ kind: "string" }] })],
    ["an item of kind file", false, clipboard({ items: [{ kind: "file" }] })],
  ])("%s is a bare paste: %s", (_, expected, data) => {
    expect(isBarePaste(data)).toBe(expected);
  });

  it("takes each file once, and the items' files only when the list is empty", () => {
    const other = file([4], "b.txt", "text/plain");
    expect(pastedFiles(clipboard({ files: [shot, shot, other], items: [{ kind: "file", file: file([9]) }] }))).toEqual([shot, other]);
    expect(pastedFiles(clipboard({ items: [{ kind: "string" }, { kind: "file", file: other }, { kind: "file", file: other }, { kind: "file" }] }))).toEqual([other]);
    expect(pastedFiles(clipboard({ types: ["Files"] }))).toEqual([]);
  });

  it.each([
    ["", "image/png", "png"],
    ["x.PNG", " Image/JPEG ; q=1", "jpg"],
    ["notes", "text/markdown", "md"],
    ["report.Docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"],
    ["archive.tar.GZ", "", "gz"],
    ["clip.toolongext", "video/x-Matroska", "xmatrosk"],
    ["a.", "application/+++", "bin"],
    ["noext", "", "bin"],
    ["", "weird", "bin"],
    ["pic.heic", "image/heic", "heic"],
    ["a.b-c", "application/octet-stream", "octetstr"],
  ])("the extension of %j (%j) is %j", (name, type, expected) => {
    expect(pastedExtension(name, type)).toBe(expected);
  });

  it.each([
    ["", "image/png", "screenshot"],
    ["image.png", "image/png", "screenshot"],
    ["BLOB", "IMAGE/gif", "screenshot"],
    ["blob", "application/pdf", "pasted"],
    ["", "", "pasted"],
    ["Image.png", "image/png", "Image.png"],
    ["plan.pdf", "application/pdf", "plan.pdf"],
  ])("the name hint of %j (%j) is %j", (name, type, expected) => {
    expect(pastedNameHint(name, type)).toBe(expected);
  });

  it("names the size of a file that is too large with one decimal", () => {
    const tail = " MB — too large to attach. Save it to disk and drop the file instead.";
    expect(tooLargeMessage("movie.mov", 26214401)).toBe(`"movie.mov" is 25.0${tail}`);
    expect(tooLargeMessage("", 31457280)).toBe(`Pasted file is 30.0${tail}`);
  });

  it("encodes bytes in base64 across slice boundaries", () => {
    for (const length of [0, 1, 32767, 32768, 32769, 100000]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 7 + 3) % 256);
      expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    }
  });
});

describe("pasting files into a session", () => {
  let saves: SaveRequest[];
  let typed: string[][];
  let errors: (string | null)[];
  let current: boolean;
  let images: unknown[];
  const target = (extra: Partial<PasteTarget> = {}): PasteTarget => ({
    processId: "s1",
    live: true,
    projectPath: "/w/site",
    isCurrent: () => current,
    type: (paths) => typed.push(paths),
    setError: (message) => errors.push(message),
    ...extra,
  });
  const core = (overrides: Partial<AttachmentCore> = {}): AttachmentCore => ({
    save: async (request) => {
      saves.push(request);
      return `/saved/${saves.length}.${request.ext}`;
    },
    clipboardFiles: async () => ["/home/me/a.txt", "/home/me/b c.txt"],
    clipboardImage: async (request) => {
      images.push(request);
      return null;
    },
    ...overrides,
  });

  beforeEach(() => {
    saves = [];
    typed = [];
    errors = [];
    current = true;
    images = [];
    localStorage.clear();
  });
  afterEach(() => localStorage.clear());

  it("saves a screenshot with the stored storage and the project's path, then types the saved path", async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ attachments: { storage: "project" } }));
    await pasteAttachments(clipboard({ files: [file([137, 80, 78, 71], "image.png", "image/png")] }), target(), core());
    expect(saves).toEqual([{ processId: "s1", storage: "project", projectPath: "/w/site", data: "iVBORw==", ext: "png", nameHint: "screenshot" }]);
    expect(typed).toEqual([["/saved/1.png"]]);
    expect(errors).toEqual([null]);
  });

  it("refuses a session that is not live without saving anything", async () => {
    await pasteAttachments(clipboard({ files: [file([1])] }), target({ live: false }), core());
    expect([saves, typed, errors]).toEqual([[], [], ["Start the session before attaching files to it."]]);
  });

  it("refuses the whole paste when one file is too large; exactly the limit is accepted", async () => {
    const sized = (name: string, size: number) => ({ name, size, type: "video/mp4", arrayBuffer: async () => new ArrayBuffer(size) }) as unknown as File;
    // The size is checked before anything is read, so the real limit costs nothing to refuse.
    await pasteAttachments(clipboard({ files: [file([1], "a.txt"), sized("big.mp4", MAX_PASTED_BYTES + 1)] }), target(), core());
    expect(saves).toEqual([]);
    expect(errors).toEqual(['"big.mp4" is 25.0 MB — too large to attach. Save it to disk and drop the file instead.']);
    // Accepting a file reads and encodes it: the boundary is shown on a small limit.
    errors = [];
    await pasteAttachments(clipboard({ files: [file([1], "a.txt"), sized("big.mp4", 1025)] }), target(), core(), 1024);
    expect(saves).toEqual([]);
    expect(errors).toEqual([tooLargeMessage("big.mp4", 1025)]);
    await pasteAttachments(clipboard({ files: [sized("edge.mp4", 1024)] }), target(), core(), 1024);
    expect(saves.map((s) => [s.ext, s.nameHint, s.data.length])).toEqual([["mp4", "edge.mp4", 1368]]);
  });

  it("skips empty files, and an empty paste alone types nothing and shows nothing", async () => {
    await pasteAttachments(clipboard({ files: [file([], "empty.txt")] }), target(), core());
    expect([saves, typed, errors]).toEqual([[], [], []]);
    await pasteAttachments(clipboard({ files: [file([], "empty.txt"), file([5], "one.txt", "text/plain")] }), target(), core());
    expect(typed).toEqual([["/saved/1.txt"]]);
  });

  it("saves one file after the other and types none when a later save fails", async () => {
    let inFlight = 0;
    const save = vi.fn(async (request: SaveRequest) => {
      expect(inFlight).toBe(0);
      inFlight++;
      await new Promise((r) => setTimeout(r, 5));
      inFlight--;
      if (request.nameHint === "b.txt") throw new Error("disk full");
      return "/saved/" + request.nameHint;
    });
    await pasteAttachments(clipboard({ files: [file([1], "a.txt"), file([2], "b.txt"), file([3], "c.txt")] }), target(), core({ save }));
    expect(save.mock.calls.map(([request]) => request.nameHint)).toEqual(["a.txt", "b.txt"]);
    expect(typed).toEqual([]);
    expect(errors).toEqual(["Could not save pasted file: disk full"]);
  });

  it("types the clipboard's file list when there are no file objects", async () => {
    await pasteAttachments(clipboard({ types: ["text/uri-list"] }), target(), core());
    expect(typed).toEqual([["/home/me/a.txt", "/home/me/b c.txt"]]);
    await pasteAttachments(clipboard({ types: ["Files"] }), target(), core({ clipboardFiles: async () => Promise.reject(new Error("no display")) }));
    expect(errors.at(-1)).toBe("Could not read clipboard files: no display");
  });

  it("has the core save an image that is alone on the clipboard and types its path", async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ attachments: { storage: "project" } }));
    const image = (answer: { path: string | null; bytes: number } | null) => async (request: unknown) => {
      images.push(request);
      return answer;
    };
    await pasteAttachments(clipboard(), target(), core({ clipboardFiles: async () => [], clipboardImage: image({ path: "/saved/shot.png", bytes: 3 }) }));
    expect(images).toEqual([{ processId: "s1", storage: "project", projectPath: "/w/site" }]);
    expect([saves, typed, errors]).toEqual([[], [["/saved/shot.png"]], [null]]);
    // Over the limit the core saves nothing and the size is said.
    typed = [];
    errors = [];
    await pasteAttachments(clipboard(), target(), core({ clipboardFiles: async () => [], clipboardImage: image({ path: null, bytes: MAX_PASTED_BYTES + 1 }) }));
    expect([typed, errors]).toEqual([[], ["Pasted file is 25.0 MB — too large to attach. Save it to disk and drop the file instead."]]);
    errors = [];
    await pasteAttachments(clipboard(), target(), core({ clipboardFiles: async () => [], clipboardImage: async () => Promise.reject(new Error("disk full")) }));
    expect(errors).toEqual(["Could not save pasted file: disk full"]);
    // Nothing on the clipboard: nothing typed, nothing said.
    errors = [];
    await pasteAttachments(clipboard(), target(), core({ clipboardFiles: async () => [] }));
    expect([typed, errors]).toEqual([[], []]);
  });

  it("asks for no image when the clipboard's file list or file objects answered", async () => {
    await pasteAttachments(clipboard({ types: ["Files"] }), target(), core());
    await pasteAttachments(clipboard({ files: [file([1], "a.txt")] }), target(), core());
    await pasteAttachments(clipboard({ types: ["Files"] }), target(), core({ clipboardFiles: async () => Promise.reject(new Error("no display")) }));
    expect(images).toEqual([]);
    expect(typed).toHaveLength(2);
  });

  it("drops the answer when the terminal moved on to another process", async () => {
    await pasteAttachments(clipboard({ files: [file([1], "a.txt")] }), target({ isCurrent: () => false }), core());
    expect(saves).toHaveLength(1);
    expect([typed, errors]).toEqual([[], []]);
    await pasteAttachments(clipboard({ types: ["Files"] }), target({ isCurrent: () => false }), core({ clipboardFiles: async () => Promise.reject(new Error("x")) }));
    expect(errors).toEqual([]);
  });
});
