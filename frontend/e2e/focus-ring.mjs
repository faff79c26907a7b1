// Whether the control that holds the keyboard focus shows where it is: its computed outline (for a
// visually hidden checkbox, the outline of the box drawn for it).
import assert from "node:assert/strict";
import { eventually } from "./harness.mjs";

export function focusedRing(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return { control: "(nothing)", inDialog: false, ring: "none" };
    const drawn = element.matches("input.sr-only") ? element.nextElementSibling : element;
    const style = getComputedStyle(drawn);
    const width = Number.parseFloat(style.outlineWidth) || 0;
    const transparent = /^(transparent|rgba\(.*,\s*0\))$/.test(style.outlineColor);
    return {
      control: element.getAttribute("aria-label") || element.textContent.trim().slice(0, 40) || element.tagName,
      role: element.getAttribute("role"),
      inDialog: element.closest('[role="dialog"]') !== null,
      ring: style.outlineStyle === "none" || width < 1 || transparent ? "none" : `${style.outlineStyle} ${width}px ${style.outlineColor}`,
    };
  });
}

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Goes once round the open dialog with Tab, starting where the focus is, and asserts that every control
// reached is inside the dialog and ringed. Answers the controls in the order reached.
export async function assertRingsRoundDialog(page, what) {
  const count = await page.evaluate((selector) => document.querySelector('[role="dialog"]').querySelectorAll(selector).length, FOCUSABLE);
  assert.ok(count > 0, `${what}: a control to focus`);
  const reached = [];
  const start = await focusedRing(page);
  if (start.role !== "dialog") reached.push(start);
  while (reached.length < count) {
    await page.keyboard.press("Tab");
    const before = reached.length;
    reached.push(
      await eventually(async () => {
        const focused = await focusedRing(page);
        assert.ok(focused.inDialog && focused.role !== "dialog", `${what}: the focus on a control of the dialog, not ${focused.control}`);
        assert.notEqual(focused.ring, "none", `${what}: ${focused.control} shows a focus ring`);
        if (before > 0) assert.notDeepEqual(focused, reached[before - 1]);
        return focused;
      }, `${what}: control ${before + 1} of ${count} focused and ringed`),
    );
  }
  return reached;
}
