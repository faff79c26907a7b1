// @vitest-environment node
// Every tool page with typed input keeps it through the one page-state hook, each field declaring
// where it may be kept. Read from the pages' sources, so a new page with a form and no declaration
// fails here instead of losing its user's work.
import { describe, expect, it } from "vitest";
import type { ToolMeta } from "@/pages/registry";

const metas = import.meta.glob<ToolMeta>("../src/pages/tools/*.meta.ts", { import: "default", eager: true });
const sources = import.meta.glob<string>(["../src/pages/tools/**/*.ts", "../src/pages/tools/**/*.tsx"], {
  query: "?raw",
  import: "default",
  eager: true,
});

// Pages whose inputs live elsewhere, with where.
const KEPT_ELSEWHERE: Record<string, string> = {
  notepad: "its notes are a file of their own, saved as the user types",
  "terminal-poc": "a terminal: what is typed goes to its shell",
  "webhook-server": "its port and interface are application settings",
};

const INPUT = /<(Input|TextArea|NumberCommitInput|Select|Checkbox|Switch|FileDropZone|input|textarea|select)\b/;
const HOOK = /usePersistentState(<[^(]*>)?\(/;

function sourceOf(path: string): string | undefined {
  for (const candidate of [path, `${path}.ts`, `${path}.tsx`]) if (candidate in sources) return sources[candidate];
  return undefined;
}

// The page's source and the sources it imports from its own folder, one step deep.
function pageAndHelpers(pagePath: string): string[] {
  const page = sourceOf(pagePath) ?? "";
  const folder = pagePath.slice(0, pagePath.lastIndexOf("/"));
  const helpers = [...page.matchAll(/from "\.\/([^"]+)"/g)].map((m) => sourceOf(`${folder}/${m[1]}`) ?? "");
  return [page, ...helpers];
}

const pages = Object.entries(metas).map(([path, meta]) => ({ meta, path: path.replace(/\.meta\.ts$/, ".tsx") }));

describe("tool pages' kept inputs", () => {
  it("reads every page", () => {
    expect(pages.length).toBeGreaterThan(40);
    for (const { path } of pages) expect(sourceOf(path), path).toBeDefined();
  });

  it.each(pages.map(({ meta, path }) => [meta.id, path]))("%s keeps its typed input through the page-state hook", (id, path) => {
    const [page, ...helpers] = pageAndHelpers(path);
    if (!INPUT.test(page) || id in KEPT_ELSEWHERE) return;
    // The page names its own id in a call of the hook, or hands it to a helper of its folder that calls it.
    const direct = new RegExp(`usePersistentState(<[^(]*>)?\\(\\s*"${id}"`).test(page);
    const handed = page.includes(`("${id}"`) && helpers.some((helper) => HOOK.test(helper));
    expect(direct || handed, `${path} has inputs but keeps none of them`).toBe(true);
  });

  // Fields that can hold a credential: never written to the disk.
  it.each([
    ["RestApiTester", "url"], ["RestApiTester", "query"], ["RestApiTester", "headers"], ["RestApiTester", "body"],
    ["WebhookGenerator", "url"], ["WebhookGenerator", "rows"], ["CertificateInspector", "pem"],
    ["HashGenerator", "text"], ["HashGenerator", "key"], ["HashGenerator", "expected"],
    ["Base64Converter", "text"], ["Base64Converter", "url"], ["JwtDebugger", "token"], ["JwtDebugger", "secret"],
    ["JwtDebugger", "publicKey"], ["CurlGenerator", "config"], ["QrTool", "password"], ["UrlConverter", "input"],
    ["SecurityHeaders", "url"], ["UtmBuilder", "destination"], ["UtmBuilder", "params"], ["SocialPreview", "url"],
  ])("%s keeps %s for the session only", (page, field) => {
    const text = sourceOf(`../src/pages/tools/${page}.tsx`) ?? "";
    const call = new RegExp(`usePersistentState(?:<[^(]*>)?\\("[^"]+", "${field}",[^;]*?\\);`, "s").exec(text);
    expect(call?.[0], `${page} ${field}`).toMatch(/keep: "session"/);
  });

  it("declares where every kept field goes", () => {
    for (const [path, text] of Object.entries(sources)) {
      const calls = [...text.matchAll(/usePersistentState(?:<[^(]*>)?\(([^;]*?)\);/gs)].map((m) => m[1]);
      for (const call of calls) expect(call, `${path}: ${call}`).toMatch(/keep: "(disk|session)"/);
    }
  });
});
