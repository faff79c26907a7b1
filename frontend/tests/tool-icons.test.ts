// @vitest-environment node
import { describe, expect, it } from "vitest";
import * as icons from "@/icons";
import type { ToolMeta } from "@/pages/registry";

const metas = import.meta.glob<{ default: ToolMeta }>("../src/pages/tools/*.meta.ts", { eager: true });
const pages = import.meta.glob("../src/pages/tools/*.tsx");

// The glyph of every built-in tool, by the name the tool table gives it.
const glyphs: Record<string, icons.Icon> = {
  document: icons.DocumentIcon,
  magnifier: icons.SearchIcon,
  "check mark": icons.CheckIcon,
  "circular arrows": icons.RefreshIcon,
  database: icons.DatabaseIcon,
  lightning: icons.LightningIcon,
  "git branch": icons.GitBranchIcon,
  clock: icons.ClockIcon,
  globe: icons.GlobeIcon,
  "bar chart": icons.ChartIcon,
  "code brackets": icons.CodeIcon,
  sparkles: icons.SparklesIcon,
  "terminal prompt": icons.TerminalIcon,
  rocket: icons.RocketIcon,
  monitor: icons.MonitorIcon,
  "forward arrow": icons.ForwardArrowIcon,
  "share nodes": icons.ShareIcon,
  "chain link": icons.LinkIcon,
  picture: icons.ImageIcon,
  "slotted bin": icons.ArchiveIcon,
  crop: icons.CropIcon,
  camera: icons.CameraIcon,
  "four squares": icons.GridIcon,
  "curve with end points": icons.BezierIcon,
  droplet: icons.DropletIcon,
  padlock: icons.LockIcon,
  shield: icons.ShieldIcon,
  "paint palette": icons.PaletteIcon,
  "letter T": icons.TypeIcon,
  "globe with a bar": icons.GlobeBarIcon,
  "pencil on square": icons.EditIcon,
};

// Each tool: its id, its glyph and the name of its page module (the descriptor is that name plus ".meta").
const table: [string, string, string][] = [
  ["json-formatter", "document", "JsonFormatter"],
  ["jq-playground", "magnifier", "JqPlayground"],
  ["yaml-validator", "check mark", "YamlValidator"],
  ["yaml-converter", "circular arrows", "YamlConverter"],
  ["markdown-viewer", "document", "MarkdownViewer"],
  ["dockerfile-validator", "database", "DockerfileValidator"],
  ["github-actions", "lightning", "GitHubActions"],
  ["gitlab-ci", "git branch", "GitLabCI"],
  ["text-diff", "document", "TextDiff"],
  ["regex-tester", "magnifier", "RegexTester"],
  ["cron-generator", "clock", "CronGenerator"],
  ["html-previewer", "globe", "HtmlPreviewer"],
  ["semver-calculator", "bar chart", "SemverCalculator"],
  ["number-base", "bar chart", "NumberBase"],
  ["escape-tool", "code brackets", "EscapeTool"],
  ["id-generator", "sparkles", "IdGenerator"],
  ["terminal", "terminal prompt", "TerminalPoc"],
  ["rest-api-tester", "rocket", "RestApiTester"],
  ["curl-generator", "monitor", "CurlGenerator"],
  ["webhook-generator", "forward arrow", "WebhookGenerator"],
  ["webhook-server", "monitor", "WebhookServer"],
  ["ip-calculator", "globe", "IpCalculator"],
  ["dns-lookup", "magnifier", "DnsLookup"],
  ["social-preview", "share nodes", "SocialPreview"],
  ["url-converter", "chain link", "UrlConverter"],
  ["utm-builder", "chain link", "UtmBuilder"],
  ["image-converter", "picture", "ImageConverter"],
  ["image-compressor", "slotted bin", "ImageCompressor"],
  ["image-resizer", "crop", "ImageResizer"],
  ["exif-inspector", "camera", "ExifInspector"],
  ["icon-generator", "four squares", "IconGenerator"],
  ["svg-toolkit", "curve with end points", "SvgToolkit"],
  ["palette-extractor", "droplet", "PaletteExtractor"],
  ["code-screenshot", "camera", "CodeScreenshot"],
  ["jwt-debugger", "padlock", "JwtDebugger"],
  ["hash-generator", "shield", "HashGenerator"],
  ["base64-converter", "padlock", "Base64Converter"],
  ["certificate-inspector", "shield", "CertificateInspector"],
  ["security-headers", "shield", "SecurityHeaders"],
  ["color-picker", "paint palette", "ColorPicker"],
  ["qr-code", "four squares", "QrTool"],
  ["string-generator", "letter T", "StringGenerator"],
  ["lorem-generator", "document", "LoremGenerator"],
  ["timestamp-converter", "clock", "TimestampConverter"],
  ["timezone-converter", "globe with a bar", "TimezoneConverter"],
  ["notepad", "pencil on square", "Notepad"],
];

describe("tool icons", () => {
  const byId = new Map(Object.values(metas).map((module) => [module.default.id, module.default]));

  it("covers every built-in tool", () => {
    expect([...byId.keys()].sort()).toEqual(table.map(([id]) => id).sort());
    expect(table).toHaveLength(46);
  });

  it.each(table)("%s shows the %s glyph", (id, glyph) => {
    expect(glyphs[glyph]).toBeDefined();
    expect(byId.get(id)?.icon).toBe(glyphs[glyph]);
  });

  const descriptorPaths = new Map(Object.entries(metas).map(([path, module]) => [module.default.id, path]));
  it.each(table)("%s has its page module and descriptor named %s", (id, _glyph, module) => {
    expect(descriptorPaths.get(id)).toBe(`../src/pages/tools/${module}.meta.ts`);
    expect(pages[`../src/pages/tools/${module}.tsx`]).toBeDefined();
  });
});

// The icon set, one component per listed glyph and nothing besides: 55, the padlock in two identical
// copies.
const iconSet = [
  "HomeIcon", "GearIcon", "DocumentIcon", "DocumentTextIcon", "SearchIcon", "RefreshIcon", "ClockIcon", "GlobeIcon",
  "GlobeBarIcon", "ShieldIcon", "LockIcon", "LockClosedIcon", "RocketIcon", "MonitorIcon", "ChartIcon", "TerminalIcon", "DatabaseIcon",
  "GitBranchIcon", "PaletteIcon", "TypeIcon", "CopyIcon", "TrashIcon", "PlusIcon", "SaveIcon", "DownloadIcon",
  "UploadIcon", "CartIcon", "SpinnerIcon", "LightningIcon", "LinkIcon", "CheckIcon", "WarningIcon", "InfoIcon",
  "ArchiveIcon", "KeyboardIcon", "ForwardArrowIcon", "SparklesIcon", "SunIcon", "MoonIcon", "EditIcon", "CodeIcon",
  "ActivityIcon", "CalculatorIcon", "FolderIcon", "StarIcon", "ImageIcon", "CropIcon", "CameraIcon", "GridIcon",
  "BezierIcon", "DropletIcon", "ShareIcon", "PaperclipIcon", "ColumnsIcon", "RowsIcon",
];

describe("icon set", () => {
  it("holds exactly the listed glyphs", () => {
    const exported = Object.keys(icons).filter((name) => name !== "IconBase");
    expect(exported.sort()).toEqual([...iconSet].sort());
    expect(exported).toHaveLength(55);
  });
});
