// engines: chromium webkitgtk
// The keyboard layer in both engines (see driver.mjs): the palette, the Ctrl+Tab switcher, find in
// page with highlights, and clipboard offers.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { eventually, onlyIn, startDriver } from "./driver.mjs";

let app;
before(async () => {
  app = await startDriver();
  await app.setViewportSize({ width: 1200, height: 800 });
});
after(async () => {
  await app?.close();
});

const page = () => app.page;
const path = () => page().evaluate(() => location.pathname);

async function openAt(where) {
  await app.goto(where);
  await page().waitForSelector("main");
}

test("Ctrl+K opens the palette, a query narrows it and Enter runs the entry", async () => {
  await openAt("/");
  await page().keyboard.press("Control+k");
  const input = page().getByPlaceholder("Jump to tools, projects, agents & terminals…");
  await input.waitFor();
  await eventually(async () => assert.equal(await input.evaluate((el) => el === document.activeElement), true), "the palette's field focused");
  await page().keyboard.type("shortcuts");
  await page().keyboard.press("Enter");
  await page().waitForFunction(() => location.pathname === "/settings/keyboard-shortcuts");
  await page().locator("[cmdk-root]").waitFor({ state: "detached" });
  await page().getByText("Switch between recent pages").waitFor();
  // Ctrl+K toggles, Escape closes, a click beside the panel closes.
  await page().keyboard.press("Control+k");
  await page().locator("[cmdk-root]").waitFor();
  await page().keyboard.press("Control+k");
  await page().locator("[cmdk-root]").waitFor({ state: "detached" });
  await page().keyboard.press("Control+k");
  await page().locator("[cmdk-root]").waitFor();
  await page().mouse.click(20, 780);
  await page().locator("[cmdk-root]").waitFor({ state: "detached" });
  assert.deepEqual(await app.pageErrors(), []);
});

test("a tap of Ctrl+Tab goes back without cards; holding shows them until Ctrl is released", async () => {
  await openAt("/settings/appearance");
  await openAt("/");
  await page().evaluate(() => localStorage.getItem("corvexa-recent-pages"));
  // Tap: released at once.
  await page().keyboard.down("Control");
  await page().keyboard.press("Tab");
  await page().keyboard.up("Control");
  await page().waitForFunction(() => location.pathname === "/settings/appearance");
  await eventually(async () => assert.equal(await page().getByRole("listbox", { name: "Recent pages" }).count(), 0), "no cards after a tap");

  // Hold: the cards appear after the reveal delay, Tab moves, releasing Ctrl opens the choice.
  await page().keyboard.down("Control");
  await page().keyboard.press("Tab");
  const list = page().getByRole("listbox", { name: "Recent pages" });
  await list.waitFor();
  const cards = await eventually(async () => {
    const cards = await list.getByRole("option").allTextContents();
    assert.equal(cards.length, 2);
    assert.match(cards[0], /Settings/);
    assert.match(cards[1], /Home/);
    return cards;
  }, "two cards, Settings then Home");
  // What lies behind the cards is blurred, the cards themselves are not; closed, nothing is.
  const filters = () =>
    page().evaluate(() => [...document.querySelector(".app").children].map((el) => [el.hasAttribute("data-switcher-backdrop"), getComputedStyle(el).filter]));
  await eventually(async () => {
    const shown = await filters();
    assert.deepEqual(shown.filter(([cards]) => cards), [[true, "none"]]);
    assert.deepEqual(shown.filter(([cards, filter]) => !cards && filter !== "blur(4px)"), []);
  }, "the page behind the cards blurred");
  const selected = (card, what) =>
    eventually(async () => assert.equal(await list.getByRole("option", { selected: true }).textContent(), card), what);
  await selected(cards[1], "the previous page's card selected");
  // A letter does nothing and never reaches the page.
  await page().keyboard.press("x");
  await eventually(async () => assert.equal(await list.count(), 1), "the cards still shown after a letter");
  await page().keyboard.press("Tab");
  await selected(cards[0], "Tab moving to the next card");
  await page().keyboard.press("Tab");
  await page().keyboard.up("Control");
  await list.waitFor({ state: "detached" });
  await eventually(async () => assert.equal(await path(), "/"), "Home opened on release");
  await eventually(async () => assert.deepEqual((await filters()).filter(([, filter]) => filter !== "none"), []), "nothing blurred once closed");

  // Escape cancels without moving.
  await page().keyboard.down("Control");
  await page().keyboard.press("Tab");
  await list.waitFor();
  await page().keyboard.press("Escape");
  await page().keyboard.up("Control");
  await list.waitFor({ state: "detached" });
  await eventually(async () => assert.equal(await path(), "/"), "still at Home after Escape");
  assert.deepEqual(await app.pageErrors(), []);
});

// Alt with a key while Ctrl holds the cards open, typed as a keyboard types it: a digit is chosen by
// its text, Alt or not (the card of that number opens at once, the current page's only closes the
// cards), and everything else leaves the cards open until Ctrl is released.
test("while Ctrl holds the cards, Alt alone or with a digit past the cards leaves them open, Alt with a card's digit opens it", async () => {
  const HOME = "/";
  const APPEARANCE = "/settings/appearance";
  await openAt(APPEARANCE);
  await openAt(HOME);
  if (app.engine === "webkitgtk") {
    const { execFile } = await import("node:child_process");
    const { promisify } = await import("node:util");
    const run = promisify(execFile);
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Corvexa$"]);
    await run("xdotool", ["windowfocus", "--sync", stdout.split("\n").filter(Boolean)[0]]).catch(() => undefined);
  }
  const cards = () =>
    page().evaluate(() => {
      const options = [...document.querySelectorAll("[role=listbox][aria-label='Recent pages'] [role=option]")];
      return options.length === 0 ? null : options.findIndex((o) => o.getAttribute("aria-selected") === "true");
    });
  // Each row: the chord typed with Ctrl held, whether the cards stay, where the page ends.
  const ROWS = [
    ["Alt", true, HOME],
    ["Alt+7", true, HOME],
    ["Alt+2", false, APPEARANCE],
    ["Alt+1", false, APPEARANCE],
  ];
  for (const [chord, stays, ends] of ROWS) {
    const from = await path();
    await app.hold("Control");
    try {
      await app.strokes("Tab");
      await eventually(async () => assert.equal(await cards(), 1, "the previous page's card selected"), `${chord}: the cards shown`);
      await app.strokes(chord);
      if (stays) {
        // Tab still moves through the same cards (onto the current page's): the chord closed nothing.
        await app.strokes("Tab");
        await eventually(async () => assert.equal(await cards(), 0), `Ctrl+${chord}: the cards open, Tab moving on in them`);
      } else {
        await eventually(async () => assert.equal(await cards(), null), `Ctrl+${chord}: the cards closed`);
      }
    } finally {
      await app.release("Control");
    }
    await eventually(async () => {
      assert.equal(await cards(), null);
      assert.equal(await path(), ends);
    }, `Ctrl+${chord} from ${from}: at ${ends} once Ctrl is released`);
  }
  assert.deepEqual(await app.pageErrors(), []);
});

// WebKitGTK hands a WebDriver script the highlight registry's names but not its highlights (`get`
// answers undefined), so what find paints cannot be read there.
const paintedHighlightsReadable = onlyIn("chromium", "a WebDriver script cannot read the page's highlights");

test("find highlights every match without changing the page, counts and wraps, and cleans up", paintedHighlightsReadable, async () => {
  await openAt("/settings/keyboard-shortcuts");
  await page().getByText("Switch between recent pages").waitFor();
  const before = await page().locator("main").innerHTML();
  await page().keyboard.press("Control+f");
  const field = page().getByPlaceholder("Search in page...");
  await field.waitFor();
  await field.fill("sidebar");
  const counter = page().getByTestId("find-counter");
  await counter.waitFor();
  const total = await eventually(async () => {
    const total = Number((await counter.textContent()).split("/")[1]);
    assert.ok(total >= 3, `found ${total} matches`);
    assert.equal(await counter.textContent(), `1/${total}`);
    return total;
  }, "the first of at least three matches counted");
  await eventually(async () => {
    const painted = await page().evaluate(() => ({
      all: CSS.highlights.get("corvexa-find")?.size,
      current: [...(CSS.highlights.get("corvexa-find-current") ?? [])].map((r) => r.toString()),
    }));
    assert.equal(painted.all, total);
    assert.deepEqual(painted.current.map((t) => t.toLowerCase()), ["sidebar"]);
  }, "every match highlighted, the first as current");
  // The page's own nodes are untouched while the highlights show.
  assert.equal(await page().locator("main").innerHTML(), before);

  const counted = (text) => eventually(async () => assert.equal(await counter.textContent(), text), `the counter at ${text}`);
  for (let i = 2; i <= total; i++) {
    await page().keyboard.press("Enter");
    await counted(`${i}/${total}`);
  }
  await page().keyboard.press("Enter");
  await counted(`1/${total}`);
  await page().keyboard.press("Shift+Enter");
  await counted(`${total}/${total}`);

  await field.fill("a.b-no-such");
  await page().getByText("No matches found").waitFor();
  await page().keyboard.press("Escape");
  await page().getByTestId("find-in-page").waitFor({ state: "detached" });
  await eventually(async () => {
    assert.equal(await page().evaluate(() => CSS.highlights.has("corvexa-find")), false);
    assert.equal(await page().locator("main").innerHTML(), before);
  }, "the highlights gone and the page as it was");
  assert.deepEqual(await app.pageErrors(), []);
});

test("a copied JWT is recognised and offered to its tool when this build has it", async () => {
  await openAt("/");
  const header = Buffer.from('{"alg":"HS256","typ":"JWT"}').toString("base64url");
  const payload = Buffer.from('{"sub":"42"}').toString("base64url");
  const token = `${header}.${payload}.c2ln`;
  assert.deepEqual(await app.invoke("clipboard|write_text", { text: token }), { ok: null });
  await page().evaluate(() => window.dispatchEvent(new Event("focus")));
  const hasTool = (await page().locator('a[href="/jwt-debugger"]').count()) > 0;
  const notice = page().getByTestId("clipboard-suggestion");
  if (hasTool) {
    await notice.waitFor();
    await eventually(async () => assert.match(await notice.textContent(), /JWT token in your clipboard/), "the notice naming the JWT");
    await page().keyboard.press("Control+k");
    await page().getByText("from clipboard in").waitFor();
    await page().keyboard.press("Escape");
    await notice.getByRole("button", { name: /^Open in / }).click();
    await page().waitForFunction(() => location.pathname === "/jwt-debugger");
    await notice.waitFor({ state: "detached" });
  } else {
    // Without the tool page nothing may be offered, in the notice or in the palette.
    await page().waitForTimeout(300);
    assert.equal(await notice.count(), 0);
    await page().keyboard.press("Control+k");
    await page().locator("[cmdk-root]").waitFor();
    assert.equal(await page().getByText("from clipboard in").count(), 0);
    await page().keyboard.press("Escape");
  }
  // The page read the clipboard through the test host.
  assert.deepEqual(await app.pageErrors(), []);
});
