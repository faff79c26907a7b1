// Colour sums for browser tests of what the page paints.

/** The WCAG contrast ratio of two sRGB colours given as [r, g, b] in 0..255. */
export function contrast(a, b) {
  const lum = (c) =>
    c
      .map((v) => v / 255)
      .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** Puts the page in each of the twelve theme variants in turn, naming each ("solar dark"). */
export async function* everyThemeVariant(page) {
  for (const theme of ["industrial", "mocha", "arctic", "phosphor", "solar", "graphite"]) {
    for (const dark of [false, true]) {
      await page.evaluate(([t, d]) => {
        document.documentElement.setAttribute("data-theme", t);
        document.documentElement.classList.toggle("dark", d);
      }, [theme, dark]);
      yield `${theme} ${dark ? "dark" : "light"}`;
    }
  }
}

/** The theme's accent as the engine resolves it, to compare with a control's computed accent-color. */
export function themeAccent(page) {
  return page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--color-accent)";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });
}
