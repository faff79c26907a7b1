// Read by both engines' tests: the page's text size at the moment its sidebar is first put in the
// document, kept as an attribute of the root element (seen from any script world). Installed before
// the page's own scripts run (playwright's addInitScript, before the root element exists; or the
// window's page script).
export const firstStylesScript = `(() => {
  const seen = new MutationObserver(() => {
    const root = document.documentElement;
    if (!root || !document.querySelector("nav")) return;
    root.dataset.firstSidebarFontSize = root.style.fontSize || "unset";
    seen.disconnect();
  });
  seen.observe(document, { childList: true, subtree: true });
})();`;
