// The link preview and campaign link pages in a real browser against the test host: the social
// preview fetches a loopback page with Open Graph tags and shows its title, description and image
// on the cards; the UTM builder builds a link, records it, and generates a matrix, and shows a
// failed save as an error; the home page and the palette reach both, and the saved-site shell call
// is answered.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, chmod, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openFromPalette, startApp } from "./harness.mjs";

// A 1x1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

let app;
let peer;
let base;
before(async () => {
  app = await startApp();
  await app.page.setViewportSize({ width: 1400, height: 900 });
  peer = createServer((request, response) => {
    if (request.url === "/card.png") return response.writeHead(200, { "Content-Type": "image/png" }).end(PNG);
    if (request.url === "/moved") return response.writeHead(302, { Location: "/post" }).end();
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(`<!doctype html><html><head>
      <title>Plain title</title>
      <meta property="og:title" content="Loopback OG Title">
      <meta property="og:description" content="A loopback page that describes itself for link previews.">
      <meta property="og:image" content="/card.png">
      <meta name="twitter:card" content="summary_large_image">
      <link rel="icon" href="/favicon.png">
      </head><body>hello</body></html>`);
  });
  await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${peer.address().port}`;
});
after(async () => {
  peer?.close();
  await app?.close();
});

const page = () => app.page;

test("home page and palette reach the link tools", async () => {
  await app.goto("/");
  await page().getByTestId("home-page").waitFor();
  for (const id of ["social-preview", "utm-builder", "url-converter"]) {
    const section = page().locator('[data-testid="tool-section"][data-category="Network & API"]');
    await eventually(async () => assert.equal(await section.locator(`a[href="/${id}"][data-testid="tool-card"]`).count(), 1, `${id} is listed`), `${id} on the home page`);
  }
  await openFromPalette(page(), "social-preview", "Social Preview");
  await openFromPalette(page(), "utm-builder", "UTM Link Builder");
  assert.deepEqual(app.pageErrors, []);
});

test("social preview shows the page's title, description and image", async () => {
  await app.goto("/social-preview");
  await page().getByTestId("social-preview").waitFor();
  await page().getByLabel("URL to preview").fill(`${base}/moved`);
  await page().getByRole("button", { name: "Preview" }).click();
  const facebook = page().getByTestId("card-facebook");
  await facebook.getByText("Loopback OG Title").waitFor();
  await facebook.getByText("A loopback page that describes itself for link previews.").waitFor();
  await eventually(async () => assert.equal(await facebook.getByTestId("preview-image").getAttribute("src"), `${base}/card.png`), "the card's image");
  // The image probe arrives and rates the 1x1 image.
  await page().getByTestId("check-image-size").getByText("1×1 — below the 200×200 minimum; Facebook and X will drop it.").waitFor();
  await page().getByRole("button", { name: /Meta Tags \(4\)/ }).click();
  await page().getByTestId("meta-tags").getByText(`${base}/post`).waitFor();

  // The X card uses the large layout with the title over the image; "All" hides and shows every card.
  await page().getByTestId("card-x").getByText("twitter:card summary_large_image").waitFor();
  const tenCards = (what) => eventually(async () => assert.equal(await page().locator('[data-testid^="card-"]').count(), 10), what);
  await tenCards("every platform's card");
  await page().getByRole("button", { name: "All", exact: true }).click();
  await page().getByText("All platforms hidden — toggle one above.").waitFor();
  await page().getByRole("button", { name: "All", exact: true }).click();
  await tenCards("every card shown again");

  await page().getByLabel("URL to preview").fill("http://");
  await page().getByRole("button", { name: "Preview" }).click();
  await page().getByTestId("social-error").getByText("Invalid URL: empty host").waitFor();
  assert.deepEqual(app.pageErrors, []);
});

test("UTM builder builds a link, records it, and generates a matrix", async () => {
  await app.goto("/utm-builder");
  await page().getByTestId("utm-builder").waitFor();
  await page().getByLabel("Destination URL *").fill("example.com/landing?ref=1");
  await page().getByLabel("Campaign source *").fill("Google");
  await page().getByLabel("Campaign medium *").fill("cpc");
  await page().getByLabel("Campaign name *").fill("Spring Sale");
  const link = "https://example.com/landing?ref=1&utm_source=google&utm_medium=cpc&utm_campaign=spring_sale";
  const built = (expected, what) => eventually(async () => assert.equal(await page().getByTestId("utm-link").textContent(), expected), what);
  await built(link, "the built link");
  await page().getByTestId("utm-channel").getByText("GA4 channel: Paid Search").waitFor();
  await page().getByTestId("utm-checks").getByText('No scheme given — "https://" was added.').waitFor();
  await page().getByRole("button", { name: "Copy", exact: true }).click();
  await page().getByRole("tab", { name: "History" }).click();
  await page().getByText(link, { exact: true }).waitFor();

  // A custom scheme keeps its scheme and host.
  await page().getByRole("tab", { name: "Builder" }).click();
  await page().getByLabel("Destination URL *").fill("myapp://open.example/item");
  await built("myapp://open.example/item?utm_source=google&utm_medium=cpc&utm_campaign=spring_sale", "the link keeping its custom scheme");

  await page().getByRole("tab", { name: "Bulk" }).click();
  await page().getByLabel("Destination URL *").fill("https://example.com/");
  await page().getByLabel("Campaign name *").fill("launch");
  await page().getByLabel("Sources").fill("a, b, c");
  await page().getByLabel("Mediums").fill("email\nsocial");
  await page().getByTestId("bulk-count").getByText("6 links will be generated").waitFor();
  await eventually(async () => assert.equal(await page().getByTestId("bulk-table").locator("tbody tr").count(), 6), "six rows in the matrix");
  assert.deepEqual(app.pageErrors, []);
});

// A folder nobody may write into. Permissions do not stop root, so there sysfs (where nothing can
// be created) stands in.
async function readOnlyFolder() {
  const folder = await mkdtemp(join(tmpdir(), "utm-read-only-"));
  await chmod(folder, 0o555);
  const writable = await writeFile(join(folder, "probe"), "x").then(() => true, () => false);
  if (!writable) return { folder, cleanup: () => rm(folder, { recursive: true, force: true }) };
  await chmod(folder, 0o755);
  await rm(folder, { recursive: true, force: true });
  return { folder: "/sys", cleanup: async () => {} };
}

test("UTM builder shows a failed Save PNG and Export CSV where it shows its messages", async () => {
  const { folder, cleanup } = await readOnlyFolder();
  try {
    await app.goto("/utm-builder");
    await page().getByTestId("utm-builder").waitFor();
    await page().getByLabel("Destination URL *").fill("https://example.com/");
    await page().getByLabel("Campaign source *").fill("google");
    await page().getByLabel("Campaign medium *").fill("cpc");
    await page().getByLabel("Campaign name *").fill("spring");
    await page().getByRole("button", { name: "QR", exact: true }).click();
    await page().getByAltText("UTM link QR code").waitFor();
    const failed = /^(Permission denied \(os error 13\)|Read-only file system \(os error 30\))$/;
    await app.bridge.invoke("testhost:dialog_answers", { answers: [join(folder, "utm-qr.png")] });
    await page().getByRole("button", { name: "Save PNG" }).click();
    await eventually(async () => assert.match(await page().getByTestId("utm-qr-save-error").innerText(), failed), "the failed PNG save shown");

    await page().getByRole("tab", { name: "Bulk" }).click();
    await page().getByLabel("Destination URL *").fill("https://example.com/");
    await page().getByLabel("Campaign name *").fill("launch");
    await page().getByLabel("Sources").fill("a");
    await page().getByLabel("Mediums").fill("email");
    await app.bridge.invoke("testhost:dialog_answers", { answers: [join(folder, "utm-links.csv")] });
    await page().getByRole("button", { name: "Export CSV" }).click();
    await eventually(async () => assert.match(await page().getByTestId("utm-csv-error").innerText(), failed), "the failed CSV export shown");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await cleanup();
  }
});

test("the saved-site title call is answered from the page", async () => {
  const answer = await app.invoke("fetch_url_metadata", { url: `${base}/moved` });
  assert.deepEqual(answer, { ok: { title: "Plain title", favicon: `${base}/favicon.png`, url: `${base}/moved` } });
  const refused = await app.invoke("fetch_url_metadata", { url: "http://127.0.0.1:1/" });
  assert.match(refused.err, /^Failed to fetch URL: /);
});
