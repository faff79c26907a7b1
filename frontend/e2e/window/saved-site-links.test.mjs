// Links inside a saved website in the real window (a frame as the saved-website page makes it): a plain link moves the site's frame and opens
// nothing outside; a link meant for a new window goes to the system's opener.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startWindow, eventually } from "./harness.mjs";

let app;
let site;
let origin;
const hits = new Map();

before(async () => {
  site = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    const pages = {
      "/": `<!doctype html><title>Saved Site</title><p id=first>first page</p><a id=next href="/page2.html">next</a>`,
      "/page2.html": `<!doctype html><title>Second</title><p id=second>second page</p><a id=away href="${origin}/away.html" target="_blank">away</a>`,
      "/away.html": `<!doctype html><title>Away</title><p>away</p>`,
    };
    response.writeHead(pages[path] ? 200 : 404, { "Content-Type": "text/html" });
    response.end(pages[path] ?? "");
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${site.address().port}`;
  app = await startWindow();
});
after(async () => {
  await app?.close();
  await new Promise((resolve) => site?.close(resolve));
});

const opened = async () => (await app.log()).split("\n").filter((line) => line.startsWith("open "));
const inFrame = (script) => app.session.execute(script);

test("a plain link in a saved website moves its frame; a link for a new window goes to the opener", async () => {
  // A frame as the saved-website page makes one for a site of another origin: its sandbox, and no
  // way to move the top frame.
  await app.session.execute(
    `const frame = document.createElement("iframe");
     frame.id = "external-page-iframe";
     frame.sandbox = "allow-same-origin allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-presentation";
     frame.allow = "clipboard-write";
     frame.style = "position: fixed; left: 0; top: 0; width: 600px; height: 400px; z-index: 100000; background: white";
     frame.src = arguments[0];
     document.body.appendChild(frame);`,
    [`${origin}/`],
  );
  const top = await app.session.execute("return location.href");
  try {
    await app.session.frame(await app.element("#external-page-iframe", "the saved website's frame"));
    await app.session.click(await app.element("#next", "the site's link to its second page"));
    await eventually(
      async () => assert.equal(await inFrame("return document.getElementById('second')?.textContent ?? ''"), "second page"),
      "the second page in the frame",
    );
    assert.equal(await inFrame("return location.href"), `${origin}/page2.html`);
    assert.equal(hits.get("/page2.html"), 1);

    await app.session.click(await app.element("#away", "the link for a new window"));
    await eventually(async () => assert.deepEqual(await opened(), [`open ${origin}/away.html`]), "the new window's address handed to the opener");
    // The frame stayed where the plain link took it, and the application around it is still there.
    assert.equal(await inFrame("return location.href"), `${origin}/page2.html`);
  } finally {
    await app.session.frame(null).catch(() => undefined);
  }
  assert.equal(await app.session.execute("return location.href"), top);
  assert.deepEqual(await opened(), [`open ${origin}/away.html`]);
  assert.equal(hits.get("/away.html"), undefined);
});
