// The project page's process table as a user sees it, read inside the page by both engines' tests
// (playwright's `evaluate` and WebDriver's `execute` each run `readProcessTable`'s source), and the
// project they both lay out: a corvexa.yml command that carries every badge a row can hold.

import { writeFile } from "node:fs/promises";
import { join } from "node:path";

// A word longer than any name cell: it may break inside itself, the others only between words.
export const LONG_WORD = "supercalifragilisticexpialidocious-preview-build-server";
export const names = ["web", "dev server for the web front end", LONG_WORD];

/**
 * Writes the corvexa.yml of a project whose every row carries the most a row can: "web" has run and
 * left output unseen, then changed on disk, so it is a corvexa.yml command that is untrusted, with
 * "New output", CORVEXA and UNTRUSTED, TRUST and RETRY; the other two are untrusted corvexa.yml
 * commands with long names. `exit` sets web's exit code (changing it changes the command).
 */
export async function writeCorvexaFile(folder, exit) {
  await writeFile(
    join(folder, "corvexa.yml"),
    `processes:\n  ${names[0]}: sh -c 'echo ready; exit ${exit}'\n  ${names[1]}: exec sleep 600\n  ${LONG_WORD}: exec sleep 600\n`,
  );
}

/**
 * Read in the page: per row, the name's lines and box, the words broken over lines (a word wider
 * than its cell alone may break), the badges' lines, and the actions' right edge against the frame
 * and the window.
 */
export function readProcessTable() {
  const table = document.querySelector('[data-testid="process-table"]');
  if (!table) return null;
  const frame = table.parentElement.getBoundingClientRect();
  const lineTops = (range) => new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  const linesOf = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return lineTops(range);
  };
  // The width a text takes on one line, in the element's own font.
  const unbroken = (element, text) => {
    const probe = document.createElement("span");
    probe.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap";
    probe.textContent = text;
    element.append(probe);
    const width = probe.getBoundingClientRect().width;
    probe.remove();
    return width;
  };
  const rows = [...table.querySelectorAll("tbody tr")].map((row) => {
    const name = row.querySelector('[data-testid="row-name"]');
    const cell = name.closest("td").getBoundingClientRect();
    const text = name.firstChild;
    const brokenWords = [];
    for (const match of name.textContent.matchAll(/[^\s-]+-?/g)) {
      const range = document.createRange();
      range.setStart(text, match.index);
      range.setEnd(text, match.index + match[0].length);
      if (lineTops(range) > 1 && unbroken(name, match[0]) <= cell.width) brokenWords.push(match[0]);
    }
    const box = name.getBoundingClientRect();
    const actions = [...row.querySelectorAll("td:last-child button")];
    const badges = [...row.querySelectorAll("[data-row-badge]")];
    return {
      name: name.textContent,
      lines: linesOf(name),
      width: box.width,
      height: box.height,
      brokenWords,
      badges: badges.map((badge) => badge.textContent),
      brokenBadges: badges.filter((badge) => linesOf(badge) !== 1 || badge.getBoundingClientRect().right > cell.right + 0.5).map((badge) => badge.textContent),
      actions: actions.map((button) => button.textContent.trim()),
      actionsRight: Math.max(...actions.map((button) => button.getBoundingClientRect().right)),
    };
  });
  return {
    window: window.innerWidth,
    frameRight: frame.right,
    scrolls: table.parentElement.scrollWidth > table.parentElement.clientWidth + 1,
    rows,
  };
}

/**
 * The faults a reading shows, as sentences (none when the table reads as it should): `web` on one
 * line, no name broken inside a word that fits, badges whole inside their cell, every row's actions
 * inside the frame and the window with nothing to scroll, and the badges of the richest row present.
 */
export function tableFaults(seen) {
  const faults = [];
  if (!seen) return ["no process table"];
  if (seen.scrolls) faults.push("the table scrolls sideways");
  const limit = Math.min(seen.frameRight, seen.window) + 0.5;
  for (const row of seen.rows) {
    if (row.name === names[0] && row.lines !== 1) faults.push(`"web" reads on ${row.lines} lines (${row.width}×${row.height} px)`);
    if (row.brokenWords.length) faults.push(`"${row.name}" is broken inside ${row.brokenWords.join(", ")}`);
    if (row.brokenBadges.length) faults.push(`the badges ${row.brokenBadges.join(", ")} of "${row.name}" are broken or outside the cell`);
    if (row.actionsRight > limit) faults.push(`the actions of "${row.name}" end at ${row.actionsRight} past ${limit}`);
  }
  const web = seen.rows.find((row) => row.name === names[0]);
  const expected = { badges: ["New output", "CORVEXA", "UNTRUSTED"], actions: ["TRUST", "RETRY", "⋯"] };
  if (!web || JSON.stringify({ badges: web.badges, actions: web.actions }) !== JSON.stringify(expected))
    faults.push(`the row of "web" carries ${JSON.stringify(web && { badges: web.badges, actions: web.actions })}`);
  return faults;
}
