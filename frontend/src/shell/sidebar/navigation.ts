// Keyboard navigation over the sidebar's markup: entries carry data-nav-item, collapsible groups
// data-nav-group, a group's heading entry data-nav-head and its expand control data-nav-toggle.
// Workspace rows of other subsystems follow the same markup and get the same keys for free.

export type NavAction = { kind: "focus"; element: HTMLElement } | { kind: "click"; element: HTMLElement } | null;

function isInert(element: Element): boolean {
  return element.closest("[inert]") !== null;
}

function isDisabled(element: Element): boolean {
  return (element as HTMLButtonElement).disabled === true || element.getAttribute("aria-disabled") === "true";
}

export function focusableEntries(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>("[data-nav-item]")).filter(
    (element) => !isInert(element) && !isDisabled(element),
  );
}

function groupToggle(group: Element): HTMLElement | null {
  return group.querySelector<HTMLElement>("[data-nav-toggle]");
}

function isOpen(toggle: HTMLElement): boolean {
  return toggle.getAttribute("aria-expanded") === "true";
}

export function navKeyTarget(panel: HTMLElement, target: HTMLElement, key: string): NavAction {
  const entries = focusableEntries(panel);
  if (entries.length === 0) return null;
  const index = entries.indexOf(target);
  switch (key) {
    case "Home":
      return { kind: "focus", element: entries[0] };
    case "End":
      return { kind: "focus", element: entries[entries.length - 1] };
    case "ArrowUp":
      if (index === -1) return { kind: "focus", element: entries[0] };
      return index > 0 ? { kind: "focus", element: entries[index - 1] } : null;
    case "ArrowDown":
      if (index === -1) return { kind: "focus", element: entries[0] };
      return index < entries.length - 1 ? { kind: "focus", element: entries[index + 1] } : null;
  }
  const group = target.closest("[data-nav-group]");
  const isHead = group !== null && target.hasAttribute("data-nav-head") && headOf(group) === target;
  const toggle = isHead && group ? groupToggle(group) : null;
  if (key === "ArrowRight") {
    if (!toggle) return null;
    if (!isOpen(toggle)) return { kind: "click", element: toggle };
    const next = index === -1 ? undefined : entries[index + 1];
    return next && group!.contains(next) ? { kind: "focus", element: next } : null;
  }
  if (key === "ArrowLeft") {
    if (toggle && isOpen(toggle)) return { kind: "click", element: toggle };
    const enclosing = isHead ? group?.parentElement?.closest("[data-nav-group]") : group;
    if (!enclosing) return null;
    const head = headOf(enclosing);
    return head && head !== target && entries.includes(head) ? { kind: "focus", element: head } : null;
  }
  return null;
}

// A group's own head, not one of a nested group.
function headOf(group: Element): HTMLElement | null {
  for (const head of group.querySelectorAll<HTMLElement>("[data-nav-head]")) {
    if (head.closest("[data-nav-group]") === group) return head;
  }
  return null;
}

export function sidebarStepTarget(panel: HTMLElement, delta: number, active: Element | null = document.activeElement): HTMLElement | null {
  const entries = focusableEntries(panel);
  if (entries.length === 0) return null;
  let index = entries.indexOf(active as HTMLElement);
  if (index === -1) index = entries.findIndex((entry) => entry.getAttribute("aria-current") === "page");
  if (index === -1) return delta > 0 ? entries[0] : entries[entries.length - 1];
  return entries[Math.min(entries.length - 1, Math.max(0, index + delta))];
}

// Escape leaves the sidebar for the page: its terminal when it shows one, else the main area.
export function leaveSidebar(): void {
  const terminal = document.querySelector<HTMLElement>("main .xterm-helper-textarea");
  (terminal ?? document.querySelector<HTMLElement>("main"))?.focus();
}

export function scrollTarget(area: HTMLElement, path: string): HTMLElement | null {
  const current = Array.from(area.querySelectorAll<HTMLAnchorElement>('a[aria-current="page"]'));
  const exact = current.filter((link) => new URL(link.href, window.location.href).pathname === path);
  const candidates = exact.length > 0 ? exact : current;
  const visible = candidates.find((link) => !isInert(link));
  if (visible) return visible;
  const first = candidates[0];
  const body = first?.closest("[inert]");
  const header = body?.previousElementSibling as HTMLElement | null | undefined;
  return header && header.hasAttribute("aria-expanded") ? header : null;
}

export function centredScrollTop(
  area: { scrollTop: number; top: number; height: number; scrollHeight: number },
  target: { top: number; height: number },
): number {
  const wanted = area.scrollTop + (target.top - area.top) - (area.height - target.height) / 2;
  return Math.min(Math.max(0, area.scrollHeight - area.height), Math.max(0, wanted));
}

export function scrollActiveIntoView(area: HTMLElement, path: string): void {
  const target = scrollTarget(area, path);
  if (!target) return;
  const areaBox = area.getBoundingClientRect();
  const targetBox = target.getBoundingClientRect();
  const top = centredScrollTop(
    { scrollTop: area.scrollTop, top: areaBox.top, height: areaBox.height, scrollHeight: area.scrollHeight },
    { top: targetBox.top, height: targetBox.height },
  );
  const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
  area.scrollTo({ top, behavior: reduced ? "auto" : "smooth" });
}
