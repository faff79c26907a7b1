// @vitest-environment node
import { optimize } from "svgo/browser";
import { describe, expect, it } from "vitest";
import {
  OFFERED_WIDTHS,
  previewSource,
  rasterizeLabel,
  showsPreview,
  sizeChange,
  stemOf,
  svgoSettings,
  toggleWidth,
  utf8Length,
} from "@/pages/tools/rules/svg-toolkit";

describe("width selection", () => {
  it("keeps the selection sorted whatever the click order", () => {
    let selected = [256, 512];
    for (const width of [1024, 16, 256]) selected = toggleWidth(selected, width);
    expect(selected).toEqual([16, 512, 1024]);
    expect(toggleWidth([], 64)).toEqual([64]);
    expect(OFFERED_WIDTHS).toEqual([16, 32, 64, 128, 256, 512, 1024]);
  });

  it.each([
    [0, "Rasterize 0 sizes"],
    [1, "Rasterize 1 size"],
    [2, "Rasterize 2 sizes"],
  ])("%i selected reads %j", (count, label) => expect(rasterizeLabel(count)).toBe(label));
});

describe("stems from file names", () => {
  it.each([
    ["/art/Logo.SVG", "Logo"],
    ["C:\\art\\logo.svg", "logo"],
    ["/art/icon.svg.svg", "icon.svg"],
    ["/art/drawing.png", "drawing.png"],
    ["logo", "logo"],
  ])("%j gives %j", (path, stem) => expect(stemOf(path)).toBe(stem));
});

describe("sizes and preview", () => {
  it.each([
    [1000, 648, "-35.2"],
    [100, 100, "0.0"],
    [100, 120, "20.0"],
    [0, 50, "0.0"],
  ])("%i to %i bytes is %s%%", (input, output, change) => expect(sizeChange(input, output)).toBe(change));

  it("counts UTF-8 bytes", () => expect([utf8Length("<svg/>"), utf8Length("é"), utf8Length("€")]).toEqual([6, 2, 3]));

  it.each([
    ["<svg/>", true],
    ["  \n<!-- c --><svg/>", true],
    ['<?xml version="1.0"?><svg/>', true],
    ["text <svg/>", false],
    ["", false],
  ])("%j previews: %s", (markup, shown) => expect(showsPreview(markup)).toBe(shown));

  it("puts the markup into an image address, escaped", () => {
    const address = previewSource('<svg onload="x()"><a href="#b">&</a></svg>');
    expect(address.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);
    expect(address).not.toMatch(/[<>"#&]/);
    expect(decodeURIComponent(address.slice(address.indexOf(",") + 1))).toBe('<svg onload="x()"><a href="#b">&</a></svg>');
  });
});

describe("SVGO settings", () => {
  const markup =
    '<?xml version="1.0"?><!-- editor --><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" width="10" height="10"><title>Dot</title><g><circle cx="5.000" cy="5.000" r="4"/></g></svg>';

  it("passes pretty-printing only when asked", () => {
    expect(svgoSettings(true, false)).toEqual({ multipass: true });
    expect(svgoSettings(false, true)).toEqual({ multipass: false, js2svg: { pretty: true, indent: 2 } });
  });

  it("keeps the viewBox and the title, drops comments and the declaration", () => {
    const flat = optimize(markup, svgoSettings(true, false)).data;
    expect(flat).toContain('viewBox="0 0 10 10"');
    expect(flat).toContain("<title>Dot</title>");
    expect(flat).not.toContain("editor");
    expect(flat).not.toContain("<?xml");
    expect(flat).not.toContain("\n");
    expect(utf8Length(flat)).toBeLessThan(utf8Length(markup));
    expect(optimize(markup, svgoSettings(true, true)).data).toContain("\n  <");
  });

  it("throws on malformed markup", () => expect(() => optimize("<svg><g></svg>", svgoSettings(true, false))).toThrow());
});
