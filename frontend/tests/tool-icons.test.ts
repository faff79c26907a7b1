// @vitest-environment node
import { describe, expect, it } from "vitest";
import * as icons from "@/icons";
import type { ToolMeta } from "@/pages/registry";

const metas = import.meta.glob<{ default: ToolMeta }>("../src/pages/tools/*.meta.ts", { eager: true });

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

const table: [string, string][] = [
  ["json-formatter", "document"],
  ["jq-playground", "magnifier"],
  ["yaml-validator", "check mark"],
  ["yaml-converter", "circular arrows"],
  ["markdown-viewer", "document"],
  ["dockerfile-validator", "database"],
  ["github-actions", "lightning"],
  ["gitlab-ci", "git branch"],
  ["text-diff", "document"],
  ["regex-tester", "magnifier"],
  ["cron-generator", "clock"],
  ["html-previewer", "globe"],
  ["semver-calculator", "bar chart"],
  ["number-base", "bar chart"],
  ["escape-tool", "code brackets"],
  ["id-generator", "sparkles"],
  ["terminal", "terminal prompt"],
  ["rest-api-tester", "rocket"],
  ["curl-generator", "monitor"],
  ["webhook-generator", "forward arrow"],
  ["webhook-server", "monitor"],
  ["ip-calculator", "globe"],
  ["dns-lookup", "magnifier"],
  ["social-preview", "share nodes"],
  ["url-converter", "chain link"],
  ["utm-builder", "chain link"],
  ["image-converter", "picture"],
  ["image-compressor", "slotted bin"],
  ["image-resizer", "crop"],
  ["exif-inspector", "camera"],
  ["icon-generator", "four squares"],
  ["svg-toolkit", "curve with end points"],
  ["palette-extractor", "droplet"],
  ["code-screenshot", "camera"],
  ["jwt-debugger", "padlock"],
  ["hash-generator", "shield"],
  ["base64-converter", "padlock"],
  ["certificate-inspector", "shield"],
  ["security-headers", "shield"],
  ["color-picker", "paint palette"],
  ["qr-code", "four squares"],
  ["string-generator", "letter T"],
  ["lorem-generator", "document"],
  ["timestamp-converter", "clock"],
  ["timezone-converter", "globe with a bar"],
  ["notepad", "pencil on square"],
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
});
