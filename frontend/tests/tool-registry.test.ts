// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DocumentIcon, LinkIcon } from "@/icons";
import {
  buildToolRegistry,
  categoryRank,
  externalPageToTool,
  findByPath,
  groupByCategory,
  toolOptions,
  type PageLoader,
  type ToolMeta,
} from "@/pages/registry";

const page: PageLoader = async () => ({ default: () => null });

function meta(id: string, name: string, category: string, order?: number): ToolMeta {
  return { id, name, icon: DocumentIcon, description: `${name} description`, category, ...(order === undefined ? {} : { order }) };
}

// A small set in scrambled path order that exercises every rule of the sort.
const fixture: Record<string, ToolMeta> = {
  "./Notepad.meta.ts": meta("notepad", "Notepad", "Utilities", 60),
  "./Terminal.meta.ts": meta("terminal", "Terminal", "Developer Tools"),
  "./UrlConverter.meta.ts": meta("url-converter", "URL Converter", "Network & API", 70),
  "./SocialPreview.meta.ts": meta("social-preview", "Social Preview", "Network & API", 70),
  "./TextDiff.meta.ts": meta("text-diff", "Text Diff", "Developer Tools", 5),
  "./CronGenerator.meta.ts": meta("cron-generator", "Cron Generator", "Developer Tools", 20),
  "./CurlGenerator.meta.ts": meta("curl-generator", "cURL Generator", "Network & API", 20),
  "./Mystery.meta.ts": meta("mystery", "Mystery", "Somewhere Else", 1),
  "./JsonFormatter.meta.ts": meta("json-formatter", "JSON Formatter", "Data Tools", 10),
  "./AppIcon.meta.ts": meta("icon-generator", "App Icon Generator", "Images & Media", 50),
};

function modules(metas: Record<string, ToolMeta>) {
  const metaModules = Object.fromEntries(Object.entries(metas).map(([path, value]) => [path, { default: value }]));
  const pages = Object.fromEntries(Object.keys(metas).map((path) => [path.replace(".meta.ts", ".tsx"), page]));
  return { metaModules, pages };
}

describe("buildToolRegistry", () => {
  const { metaModules, pages } = modules(fixture);
  const registry = buildToolRegistry(metaModules, pages);

  it("orders by category rank, then order with a missing order last, then name", () => {
    expect(registry.map((tool) => tool.id)).toEqual([
      "json-formatter",
      "text-diff",
      "cron-generator",
      "terminal",
      "curl-generator",
      "social-preview",
      "url-converter",
      "icon-generator",
      "notepad",
      "mystery",
    ]);
  });

  it("gives each entry its path and an on-demand page", () => {
    const entry = registry[0];
    expect(entry.path).toBe("/json-formatter");
    expect(entry.component).toBeDefined();
  });

  it("takes a descriptor exported by name as well as by default", () => {
    const named = buildToolRegistry({ "./Only.meta.ts": { onlyMeta: meta("only", "Only", "Utilities") } }, { "./Only.tsx": page });
    expect(named.map((tool) => tool.id)).toEqual(["only"]);
  });

  it("refuses a descriptor without its page, naming both paths", () => {
    expect(() => buildToolRegistry({ "../../pages/tools/Lonely.meta.ts": { default: meta("lonely", "Lonely", "Utilities") } }, {})).toThrow(
      "Tool meta ../../pages/tools/Lonely.meta.ts has no matching page ../../pages/tools/Lonely",
    );
  });

  it("ignores a page without a descriptor and builds an empty registry from an empty folder", () => {
    expect(buildToolRegistry({}, { "./Orphan.tsx": page })).toEqual([]);
  });

  it("groups by category in category order, only categories that have tools", () => {
    expect(Array.from(groupByCategory(registry).keys())).toEqual([
      "Data Tools",
      "Developer Tools",
      "Network & API",
      "Images & Media",
      "Utilities",
      "Somewhere Else",
    ]);
  });

  it("finds a tool by its exact path only", () => {
    expect(findByPath(registry, "/json-formatter")?.id).toBe("json-formatter");
    expect(findByPath(registry, "json-formatter")).toBeUndefined();
  });

  it("offers Home first, then every tool by name regardless of case", () => {
    expect(toolOptions(registry).map((option) => option.label)).toEqual([
      "Home",
      "App Icon Generator",
      "Cron Generator",
      "cURL Generator",
      "JSON Formatter",
      "Mystery",
      "Notepad",
      "Social Preview",
      "Terminal",
      "Text Diff",
      "URL Converter",
    ]);
    expect(toolOptions(registry)[0]).toEqual({ value: "home", label: "Home" });
  });
});

describe("categories", () => {
  it.each([
    ["Data Tools", 0],
    ["Utilities", 6],
    ["External", 7],
    ["Not A Category", 8],
  ])("%s ranks %i", (label, rank) => {
    expect(categoryRank(label)).toBe(rank);
  });

  it("turns a saved website into a registry-shaped external entry", () => {
    const entry = externalPageToTool({ id: "abc123", url: "https://example.com/" }, "Example");
    expect(entry).toMatchObject({
      id: "external-abc123",
      name: "Example",
      path: "/external/abc123",
      description: "External website: https://example.com/",
      category: "External",
    });
    expect(entry.order).toBeUndefined();
    expect(entry.component).toBeUndefined();
    expect(entry.icon).toBe(LinkIcon);
  });
});

describe("the build's registry operations", () => {
  it("group, find and offer this build's tools without being handed a list", async () => {
    const { defaultToolOptions, findToolByPath, groupToolsByCategory, toolRegistry } = await import("@/shell/tools/toolRegistry");
    expect([groupToolsByCategory.length, findToolByPath.length, defaultToolOptions.length]).toEqual([0, 1, 0]);
    expect(Array.from(groupToolsByCategory().keys())).toEqual([
      "Data Tools",
      "DevOps & CI/CD",
      "Developer Tools",
      "Network & API",
      "Images & Media",
      "Security Tools",
      "Utilities",
    ]);
    expect(findToolByPath("/json-formatter")?.id).toBe("json-formatter");
    expect(findToolByPath("json-formatter")).toBeUndefined();
    const options = defaultToolOptions();
    expect(options.slice(0, 4).map((option) => option.label)).toEqual(["Home", "App Icon Generator", "Base64 Converter", "Certificate Inspector"]);
    expect(options).toHaveLength(toolRegistry.length + 1);
  });
});
