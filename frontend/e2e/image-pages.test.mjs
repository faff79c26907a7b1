// The image pages in a real browser against the test host: files dropped on the converter and the
// compressor are processed three at a time, with thumbnails, sizes before and after, and the
// outputs written beside their sources; a file that fails shows the core's message in its row.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, mkdtemp, readdir, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp } from "./harness.mjs";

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
const drop = (paths) => app.bridge.invoke("testhost:emit_events", { event: "window://drag-drop", payload: { paths, position } });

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

test("converter: three dropped images become WebP files beside their sources", async () => {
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
  assert.equal(await rows.nth(0).getAttribute("data-status"), "done");
  assert.equal(await rows.nth(1).getAttribute("data-status"), "done");
  // A grey JPEG cannot be written as WebP: the core's message stands in its row.
  assert.equal(await rows.nth(2).getAttribute("data-status"), "error");
  await rows.nth(2).getByText("WebP encode: Unimplemented").waitFor();
  assert.equal(await page().getByTestId("size-delta-after").count(), 2);
  assert.match(await page().getByTestId("batch-heading").textContent(), /^3 files \d/);
  const written = (await readdir(target)).sort();
  assert.deepEqual(written, ["grey.jpg", "notes.txt", "palette-trns.png", "palette-trns.webp", "tiny.gif", "tiny.webp"]);

  // JPEG writes .jpg files; a second run writes numbered copies.
  await page().getByRole("button", { name: "JPEG", exact: true }).click();
  await page().getByRole("button", { name: "Convert all → JPEG" }).click();
  await page().waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="batch-item"]')].every((row) => row.dataset.status === "done"),
  );
  assert.deepEqual((await readdir(target)).filter((n) => n.endsWith(".jpg")).sort(), ["grey-1.jpg", "grey.jpg", "palette-trns.jpg", "tiny.jpg"]);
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
  assert.match(await page().getByTestId("batch-heading").textContent(), /^3 files saved .+ \(\d+\.\d%\)$/);
  const written = (await readdir(target)).filter((n) => n.includes("-min")).sort();
  assert.deepEqual(written, ["camera-min.webp", "exif-gps-min.jpg", "rgb-min.png"]);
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
  assert.deepEqual((await readdir(target)).filter((n) => n.includes("-clean")).sort(), ["exif-gps-clean.jpg", "rgb-clean.png"]);
  assert.equal(await page().getByRole("button", { name: "Show" }).count(), 2);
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
  for (let i = 0; i < 100 && !(await readdir(dir)).includes("qrcode.png"); i++) await new Promise((r) => setTimeout(r, 50));
  await page().getByRole("tab", { name: "Read" }).click();
  await app.bridge.invoke("testhost:dialog_answers", { answers: [saved] });
  await page().getByText("Drop an image containing a QR code").click();
  await page().getByText("1 code found").waitFor();
  assert.equal(await page().getByTestId("qr-decoded").textContent(), "hello from the QR page");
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
  const swatches = await page().getByTestId("swatch").count();
  assert.ok(swatches >= 2 && swatches <= 6, `${swatches} swatches`);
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
  const files = (await page().getByTestId("icon-files").innerText()).split("\n");
  assert.deepEqual(files.map((f) => f.slice(out.length + 1)), [
    "favicon/favicon.ico", "favicon/favicon-16x16.png", "favicon/favicon-32x32.png", "favicon/apple-touch-icon.png",
    "pwa/icon-192.png", "pwa/icon-512.png", "macos/icon.icns",
  ]);
  assert.deepEqual(app.pageErrors, []);
});
