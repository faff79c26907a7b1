// Reading what a page's terminal view shows, for browser tests that type into a shell and check
// what comes back.

import assert from "node:assert/strict";
import { EVENTUALLY_MS, eventually } from "./harness.mjs";

/**
 * The lines the terminal view holds, scroll-back included. With `joinWrapped`, rows that the
 * emulator wrapped are joined back into the one line the program wrote.
 */
export function terminalLines(page, { joinWrapped = false } = {}) {
  return page.evaluate((join) => {
    const term = document.querySelector('[data-testid="terminal-view"]')?.corvexaTerminal;
    if (!term) return [];
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) {
      const line = buffer.getLine(i);
      const text = line.translateToString(true);
      if (join && line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    return lines;
  }, joinWrapped);
}

/** Polls the terminal until `predicate` holds for its lines; fails with what it shows. */
export function waitForLines(page, predicate, what, { timeoutMs = EVENTUALLY_MS, joinWrapped = false } = {}) {
  return eventually(
    async () => {
      const lines = await terminalLines(page, { joinWrapped });
      assert.ok(predicate(lines), `the terminal shows:\n${lines.filter(Boolean).slice(-15).join("\n")}`);
      return lines;
    },
    what,
    { timeoutMs },
  );
}

/**
 * The rows the terminal view shows on its screen (not its scroll-back), wrapped rows joined back
 * into the lines the program wrote, without the empty rows below the last text.
 */
export function screenLines(page) {
  return page.evaluate(() => {
    const term = document.querySelector('[data-testid="terminal-view"]')?.corvexaTerminal;
    if (!term) return [];
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = buffer.viewportY; i < buffer.viewportY + term.rows; i++) {
      const line = buffer.getLine(i);
      if (!line) break;
      const text = line.translateToString(true);
      if (line.isWrapped && lines.length > 0 && i > buffer.viewportY) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    while (lines.length > 0 && lines.at(-1) === "") lines.pop();
    return lines;
  });
}

/** Fails unless the screen's lines are exactly the last lines of `output` (a program's text). */
export function assertScreenIsTail(screen, output) {
  const expected = output.replace(/\n$/, "").split("\n");
  assert.ok(screen.length > 1, `the screen shows the output's end: ${JSON.stringify(screen)}`);
  // The top row may be the end of a line that began above the screen.
  const top = expected.at(-screen.length);
  assert.ok(top.endsWith(screen[0]), `the top row ${JSON.stringify(screen[0])} ends line ${JSON.stringify(top)}`);
  assert.deepEqual(screen.slice(1), expected.slice(-screen.length + 1), "the screen equals the output's tail");
}
