// The image pages in a real browser against the test host: files dropped on the converter and the
// compressor are processed three at a time, with thumbnails, sizes before and after, and the
// outputs written beside their sources; a file that fails shows the core's message in its row. A
// crop drawn and moved with the pointer gives a file of exactly that pixel size, an SVG loaded from
// a file is optimised and rasterised to PNGs, and the code picture is highlighted and saved as a PNG.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, mkdtemp, readFile, readdir, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, startApp } from "./harness.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "fixtures", "images");

let app;
let dir;
before(async () => {
  app = await startApp();
  await app.page.setViewportSize({ width: 1280, height: 900 });
  dir = await mkdtemp(join(tmpdir(), "corvexa-images-"));
});
after(() => app?.close());

const page = () => app.page;
const position = { x: 200, y: 200 };
// A drop reaches the page only once it listens for drops, which it starts doing after it has loaded.
const drop = async (paths) => {
  await page().waitForFunction(() => window.__corvexaBridge?.listening("window://drag-drop"));
  return app.bridge.invoke("testhost:emit_events", { event: "window://drag-drop", payload: { paths, position } });
};

async function sources(folder, names) {
  const target = join(dir, folder);
  await mkdir(target);
  const paths = [];
  for (const name of names) {
    await copyFile(join(fixtures, name), join(target, name));
    paths.push(join(target, name));
  }
  return { target, paths };
}

test("converter: three dropped images, one of them grey, become WebP files beside their sources", async () => {
  const { target, paths } = await sources("convert", ["palette-trns.png", "tiny.gif", "grey.jpg"]);
  await writeFile(join(target, "notes.txt"), "not an image");
  await app.goto("/image-converter");
  await page().getByTestId("image-converter").waitFor();
  await page().getByText("Drop images here").waitFor();
  await drop([...paths, join(target, "notes.txt")]);
  const rows = page().getByTestId("batch-item");
  await page().waitForFunction(() => document.querySelectorAll('[data-testid="batch-item"]').length === 3);
  await page().waitForFunction(() => document.querySelectorAll('[data-testid="batch-thumbnail"]').length === 3);
  await page().getByRole("button", { name: "Convert all → WEBP" }).click();
  await page().waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="batch-item"]')].every((row) => ["done", "error"].includes(row.dataset.status)),
  );
  await eventually(async () => assert.equal(await rows.nth(0).getAttribute("data-status"), "done"), "the first image converted");
  await eventually(async () => assert.equal(await rows.nth(1).getAttribute("data-status"), "done"), "the second image converted");
  // A grey JPEG becomes WebP by way of 8-bit RGB.
  await eventually(async () => assert.equal(await rows.nth(2).getAttribute("data-status"), "done"), "the grey image converted");
  await eventually(async () => assert.equal(await page().getByTestId("size-delta-after").count(), 3), "three sizes after");
  await eventually(async () => assert.match(await page().getByTestId("batch-heading").textContent(), /^3 files \d/), "the batch heading");
  await eventually(
    async () =>
      assert.deepEqual((await readdir(target)).sort(), [
        "grey.jpg", "grey.webp", "notes.txt", "palette-trns.png", "palette-trns.webp", "tiny.gif", "tiny.webp",
      ]),
    "the WebP files beside their sources",
  );

  // JPEG writes .jpg files; a second run writes numbered copies.
  await page().getByRole("button", { name: "JPEG", exact: true }).click();
  await page().getByRole("button", { name: "Convert all → JPEG" }).click();
  await page().waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="batch-item"]')].every((row) => row.dataset.status === "done"),
  );
  await eventually(
    async () => assert.deepEqual((await readdir(target)).filter((n) => n.endsWith(".jpg")).sort(), ["grey-1.jpg", "grey.jpg", "palette-trns.jpg", "tiny.jpg"]),
    "the JPEG files, the grey one numbered",
  );
  assert.deepEqual(app.pageErrors, []);
});

test("compressor: copies with -min beside the sources and the saving in the heading", async () => {
  const { target, paths } = await sources("compress", ["rgb.png", "exif-gps.jpg", "camera.webp"]);
  await app.goto("/image-compressor");
  await page().getByTestId("image-compressor").waitFor();
  await drop(paths);
  await page().waitForFunction(() => document.querySelectorAll('[data-testid="batch-item"]').length === 3);
  await page().getByRole("button", { name: "Compress all" }).click();
  await page().waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="batch-item"]')].every((row) => row.dataset.status === "done"),
  );
  await eventually(async () => assert.match(await page().getByTestId("batch-heading").textContent(), /^3 files saved .+ \(\d+\.\d%\)$/), "the saving in the heading");
  await eventually(
    async () => assert.deepEqual((await readdir(target)).filter((n) => n.includes("-min")).sort(), ["camera-min.webp", "exif-gps-min.jpg", "rgb-min.png"]),
    "the -min copies",
  );
  assert.deepEqual(app.pageErrors, []);
});

test("EXIF inspector: the first photo's GPS at once, a file without EXIF, and clean copies", async () => {
  const { target, paths } = await sources("exif", ["exif-gps.jpg", "rgb.png", "tiny.tiff"]);
  await app.goto("/exif-inspector");
  await page().getByTestId("exif-inspector").waitFor();
  await drop(paths);
  const metadata = page().getByTestId("exif-metadata");
  await metadata.getByText("48.858233,2.294500 (open map)").waitFor();
  await metadata.getByText("primary", { exact: true }).waitFor();
  await metadata.getByText("thumbnail", { exact: true }).waitFor();
  await metadata.getByText("f/2.8").waitFor();
  await page().getByTestId("batch-item").nth(1).click();
  await metadata.getByText("No EXIF metadata in this file.").waitFor();
  await page().getByRole("button", { name: "Strip metadata (all)" }).click();
  await page().waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="batch-item"]')].every((row) => ["done", "error"].includes(row.dataset.status)),
  );
  await page().getByText("Metadata stripping supports JPEG, PNG and WebP (got Some(Tiff))").waitFor();
  await eventually(
    async () => assert.deepEqual((await readdir(target)).filter((n) => n.includes("-clean")).sort(), ["exif-gps-clean.jpg", "rgb-clean.png"]),
    "the clean copies",
  );
  await eventually(async () => assert.equal(await page().getByRole("button", { name: "Show" }).count(), 2), "a Show button per clean copy");
  assert.deepEqual(app.pageErrors, []);
});

test("QR code page: a generated code saved as PNG decodes to its text", async () => {
  await app.goto("/qr-code");
  await page().getByTestId("qr-code").waitFor();
  await page().getByText("QR preview appears here").waitFor();
  await page().getByLabel("Text").fill("hello from the QR page");
  await page().getByAltText("QR code").waitFor();
  const saved = join(dir, "qrcode.png");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [saved] });
  await page().getByRole("button", { name: "Save PNG" }).click();
  await eventually(async () => (await readdir(dir)).includes("qrcode.png"), "the saved QR code");
  await page().getByRole("tab", { name: "Read" }).click();
  await app.bridge.invoke("testhost:dialog_answers", { answers: [saved] });
  await page().getByText("Drop an image containing a QR code").click();
  await page().getByText("1 code found").waitFor();
  await eventually(async () => assert.equal(await page().getByTestId("qr-decoded").textContent(), "hello from the QR page"), "the decoded text");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [join(fixtures, "rgb.png")] });
  await page().getByText("Drop an image containing a QR code").click();
  await page().getByText("No QR code found in this image").waitFor();
  assert.deepEqual(app.pageErrors, []);
});

test("palette extractor: swatches and exports for a picked image, and a rejected file", async () => {
  await app.goto("/palette-extractor");
  await page().getByTestId("palette-extractor").waitFor();
  await app.bridge.invoke("testhost:dialog_answers", { answers: [join(fixtures, "rgb.png")] });
  await page().getByText("Drop an image here").click();
  await page().getByText("CSS variables", { exact: true }).waitFor();
  const swatches = await eventually(async () => {
    const count = await page().getByTestId("swatch").count();
    assert.ok(count >= 2 && count <= 6, `${count} swatches`);
    return count;
  }, "two to six swatches");
  await page().getByText(":root {").waitFor();
  const notes = join(dir, "notes.png");
  await writeFile(notes, "not an image");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [notes] });
  await page().getByText("Drop an image here").click();
  await page().getByText(`Cannot decode ${notes}: Format error decoding Png`, { exact: false }).waitFor();
  assert.equal(await page().getByTestId("swatch").count(), swatches);
  assert.deepEqual(app.pageErrors, []);
});

test("icon generator: the chosen sets in selection order, the source warnings and the snippets", async () => {
  await app.goto("/icon-generator");
  await page().getByTestId("icon-generator").waitFor();
  const out = join(dir, "icons");
  await mkdir(out);
  await app.bridge.invoke("testhost:dialog_answers", { answers: [join(fixtures, "rgb.png"), out] });
  await page().getByText("Drop a square 1024px+ image").click();
  await page().getByText("choose different image").waitFor();
  await page().getByText("Choose output folder…").click();
  await page().getByText("→ icons").waitFor();
  await page().getByText("macOS", { exact: true }).click();
  await page().getByRole("button", { name: "Generate 3 sets" }).click();
  const result = page().getByTestId("icon-result");
  await result.getByText("7 files generated").waitFor();
  await result.getByText("⚠ Source is 32×24 — center-cropped to square.").waitFor();
  await result.getByText("⚠ Source is smaller than 1024px — large icons will be upscaled.").waitFor();
  await result.getByText("HTML head snippet").waitFor();
  await result.getByText("Web-app manifest snippet").waitFor();
  await eventually(async () => {
    const files = (await page().getByTestId("icon-files").innerText()).split("\n");
    assert.deepEqual(files.map((f) => f.slice(out.length + 1)), [
      "favicon/favicon.ico", "favicon/favicon-16x16.png", "favicon/favicon-32x32.png", "favicon/apple-touch-icon.png",
      "pwa/icon-192.png", "pwa/icon-512.png", "macos/icon.icns",
    ]);
  }, "the generated files in selection order");
  assert.deepEqual(app.pageErrors, []);
});

// Width and height from a PNG's header.
async function pngSize(path) {
  const bytes = await readFile(path);
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The source pixel under a page position, as the crop selector maps it.
const toImage = (box, natural, x, y) => ({
  x: Math.min(Math.max(((x - box.x) * natural.width) / box.width, 0), natural.width),
  y: Math.min(Math.max(((y - box.y) * natural.height) / box.height, 0), natural.height),
});

test("resize and crop: a crop drawn and moved with the pointer gives a file of exactly its size", async () => {
  const folder = join(dir, "resize");
  await mkdir(folder);
  // A 1280 × 960 source made by the core itself from a small fixture.
  const made = await app.invoke("image_resize", {
    options: { input: join(fixtures, "rgb.png"), outputDir: folder, mode: "exact", width: 1280, height: 960, quality: 85 },
  });
  assert.ok(made.ok, JSON.stringify(made));
  const source = made.ok.outputPath;
  const natural = { width: 1280, height: 960 };

  await app.goto("/image-resizer");
  await page().getByTestId("image-resizer").waitFor();
  await page().getByText("Drop images here").waitFor();
  await drop([source]);
  const area = page().getByTestId("crop-area");
  await area.waitFor();
  await page().getByText("Drag on the image to select a crop region (optional)").waitFor();
  const image = page().getByAltText("Crop preview");
  await page().waitForFunction(() => document.querySelector('img[alt="Crop preview"]')?.complete);
  const box = await image.boundingBox();
  assert.ok(box.width < natural.width, "the preview is scaled down");

  // Drawn from right to left, ending beyond the right edge's opposite corner.
  const from = { x: box.x + box.width * 0.6, y: box.y + box.height * 0.7 };
  const to = { x: box.x + box.width * 0.2, y: box.y + box.height * 0.25 };
  await page().mouse.move(from.x, from.y);
  await page().mouse.down();
  await page().mouse.move(to.x, to.y, { steps: 4 });
  await page().mouse.up();
  const a = toImage(box, natural, from.x, from.y);
  const b = toImage(box, natural, to.x, to.y);
  const drawn = {
    x: Math.round(Math.min(a.x, b.x)),
    y: Math.round(Math.min(a.y, b.y)),
    width: Math.round(Math.abs(a.x - b.x)),
    height: Math.round(Math.abs(a.y - b.y)),
  };
  const caption = page().getByTestId("crop-caption");
  await caption.getByText(`Crop: ${drawn.width} × ${drawn.height} at (${drawn.x}, ${drawn.y})`, { exact: false }).waitFor();

  // Dragged from inside far to the bottom right: it stops at the image's edges with its size kept.
  await page().mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.5);
  await page().mouse.down();
  await page().mouse.move(box.x + box.width + 200, box.y + box.height + 200, { steps: 4 });
  await page().mouse.up();
  const moved = { ...drawn, x: natural.width - drawn.width, y: natural.height - drawn.height };
  await caption.getByText(`Crop: ${moved.width} × ${moved.height} at (${moved.x}, ${moved.y})`, { exact: false }).waitFor();

  // At 100 % the output is the crop itself.
  await page().getByRole("button", { name: "Scale %" }).click();
  await page().getByLabel("Scale").fill("100");
  await page().getByRole("button", { name: "Resize all" }).click();
  const row = page().getByTestId("batch-item");
  await page().waitForFunction(() => document.querySelector('[data-testid="batch-item"]')?.dataset.status === "done");
  await eventually(async () => assert.equal(await row.getByTestId("resize-result").textContent(), `→ ${moved.width} × ${moved.height}`), "the crop's size as the result");
  const name = `rgb-1280x960-${moved.width}x${moved.height}.png`;
  await eventually(async () => assert.deepEqual((await readdir(folder)).sort(), ["rgb-1280x960.png", name].sort()), "the cropped file");
  await eventually(async () => assert.deepEqual(await pngSize(join(folder, name)), { width: moved.width, height: moved.height }), "the cropped file's size");

  // A second file hides the crop; the call then goes without one.
  await copyFile(join(fixtures, "tiny.gif"), join(folder, "tiny.gif"));
  await drop([join(folder, "tiny.gif")]);
  await page().waitForFunction(() => document.querySelectorAll('[data-testid="batch-item"]').length === 2);
  await page().getByTestId("crop-area").waitFor({ state: "detached" });
  await page().getByRole("button", { name: "OG image · 1200×630" }).click();
  await eventually(async () => assert.equal(await page().getByRole("button", { name: "Fill" }).getAttribute("aria-pressed"), "true"), "the preset's Fill mode");
  await page().getByRole("button", { name: "Resize all" }).click();
  await page().waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="batch-item"]')].every((r) => r.dataset.status === "done"),
  );
  await eventually(async () => assert.deepEqual(await row.getByTestId("resize-result").allTextContents(), ["→ 1200 × 630", "→ 1200 × 630"]), "both results at the preset's size");
  assert.deepEqual(app.pageErrors, []);
});

const LOGO = `<?xml version="1.0" encoding="UTF-8"?>
<!-- drawn by hand -->
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32" viewBox="0 0 64 32">
  <title>Logo</title>
  <g fill="#ff0000">
    <rect x="0.000" y="0.000" width="32.000" height="32.000"/>
  </g>
  <circle cx="48" cy="16" r="16" fill="#0000ff"/>
</svg>
`;

test("SVG toolkit: a loaded file is optimised, and rasterised as typed at the chosen widths", async () => {
  const folder = join(dir, "svg");
  await mkdir(folder);
  const file = join(folder, "Logo.SVG");
  await writeFile(file, LOGO);
  await app.goto("/svg-toolkit");
  await page().getByTestId("svg-toolkit").waitFor();
  await app.bridge.invoke("testhost:dialog_answers", { answers: [file] });
  await page().getByText("Drop an SVG here").click();
  await page().getByTestId("svg-preview").waitFor();
  await eventually(async () => assert.equal(await page().getByLabel("SVG markup").inputValue(), LOGO), "the file's markup");

  await page().getByRole("button", { name: "Optimize", exact: true }).click();
  await eventually(async () => {
    const optimised = await page().getByLabel("Optimized markup").inputValue();
    assert.ok(optimised.startsWith("<svg") && optimised.includes('viewBox="0 0 64 32"') && !optimised.includes("drawn by hand"), optimised);
  }, "the optimised markup");
  await eventually(async () => assert.match(await page().getByTestId("optimise-summary").textContent(), /^\d+ B → \d+ B \(-\d+\.\d%\)$/), "the optimisation summary");

  await page().getByRole("tab", { name: "Rasterize to PNG" }).click();
  const run = page().getByRole("button", { name: /^Rasterize \d+ sizes?$/ });
  await eventually(async () => assert.equal(await run.isDisabled(), true, "disabled until a folder is chosen"), "Rasterize disabled without a folder");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [folder] });
  await page().getByText("Choose output folder…").click();
  await page().getByText("→ svg").waitFor();
  await page().getByRole("button", { name: "1024px" }).click();
  await page().getByRole("button", { name: "16px" }).click();
  await page().getByRole("button", { name: "512px" }).click();
  await page().getByRole("button", { name: "Rasterize 3 sizes" }).click();
  const results = page().getByTestId("raster-results");
  await results.waitFor();
  await eventually(async () => {
    const lines = await results.getByRole("listitem").allInnerTexts();
    assert.deepEqual(lines.map((l) => l.split(/\s+/).slice(0, 2).join(" ")), ["Logo-16.png 16×8", "Logo-256.png 256×128", "Logo-1024.png 1024×512"]);
  }, "the three sizes in the results");
  await eventually(async () => assert.deepEqual(await pngSize(join(folder, "Logo-1024.png")), { width: 1024, height: 512 }), "the largest PNG's size");

  // A failure stands in the error box and the previous results stay.
  await page().getByLabel("SVG markup").fill("<svg><g></svg>");
  await page().getByRole("button", { name: "Rasterize 3 sizes" }).click();
  await page().getByRole("alert").getByText("Invalid SVG", { exact: false }).waitFor();
  assert.equal(await results.getByRole("listitem").count(), 3);
  assert.deepEqual(app.pageErrors, []);
});

test("code screenshot: the sample is highlighted and saved as a PNG at twice its size", async () => {
  await app.goto("/code-screenshot");
  await page().getByTestId("code-screenshot").waitFor();
  const highlighted = page().getByTestId("code-highlighted");
  await highlighted.locator("pre.shiki.github-dark").waitFor();
  await eventually(async () => assert.match(await highlighted.innerText(), /async function ship\(product: Product\)/), "the sample highlighted");
  await eventually(async () => {
    const colours = await highlighted.locator("span[style]").evaluateAll((spans) => new Set(spans.map((s) => s.style.color)).size);
    assert.ok(colours > 2, `${colours} colours`);
  }, "more than two colours");

  await page().getByLabel("Theme").selectOption("github-light");
  await highlighted.locator("pre.shiki.github-light").waitFor();
  await page().getByLabel("Language").selectOption("python");
  await page().getByLabel("Code").fill("def f(x):\n    return x * 2");
  await highlighted.getByText("return", { exact: false }).waitFor();

  const frame = await page().getByTestId("code-frame").boundingBox();
  const saved = join(dir, "code.png");
  await app.bridge.invoke("testhost:dialog_answers", { answers: [saved] });
  await page().getByRole("button", { name: "Save PNG" }).click();
  await page().getByTestId("toast").getByText("Saved").waitFor();
  await eventually(async () => {
    const size = await pngSize(saved);
    assert.ok(Math.abs(size.width - 2 * frame.width) <= 2 && Math.abs(size.height - 2 * frame.height) <= 2, JSON.stringify({ size, frame }));
  }, "the saved PNG at twice the frame's size");
  assert.equal(await page().getByRole("alert").count(), 0);
  assert.deepEqual(app.pageErrors, []);
});
