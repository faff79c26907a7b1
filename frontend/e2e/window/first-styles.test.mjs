// The real window's first styles use the stored text size: set after the first frame instead, every
// size given in rem changes under elements already styled and their transitions run (the sidebar's
// sliding title then stays a layer of its own, which the compositor blurs again on every frame
// while the palette is open).

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startWindow, eventually } from "./harness.mjs";
import { firstStylesScript } from "../first-styles.mjs";

test("the sidebar is first put in the page at the stored text size", async () => {
  const folder = await mkdtemp(join(tmpdir(), "corvexa-window-first-styles-"));
  const script = join(folder, "first-styles.js");
  await writeFile(script, firstStylesScript);
  const app = await startWindow({ env: { CORVEXA_TEST_PAGE_SCRIPT: script } });
  try {
    // Stored as the settings page stores it; the page is then loaded again.
    await app.open("/", "home-page");
    await app.session.execute(`localStorage.setItem("corvexa-settings", JSON.stringify({ fontSize: 17 }))`);
    await app.open("/", "home-page");
    await eventually(
      async () => assert.equal(await app.session.execute("return document.documentElement.dataset.firstSidebarFontSize ?? null"), "17px"),
      "the text size when the sidebar was first put in the page",
    );
  } finally {
    await app.close();
    await rm(folder, { recursive: true, force: true });
  }
});
