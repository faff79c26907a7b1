// Reading what a page's terminal view shows, for browser tests that type into a shell and check
// what comes back.

import assert from "node:assert/strict";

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
export async function waitForLines(page, predicate, what, { timeoutMs = 15000, joinWrapped = false } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lines = [];
  while (Date.now() < deadline) {
    lines = await terminalLines(page, { joinWrapped });
    if (predicate(lines)) return lines;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}; the terminal shows:\n${lines.filter(Boolean).slice(-15).join("\n")}`);
}
