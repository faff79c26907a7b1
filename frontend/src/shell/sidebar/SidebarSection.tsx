import type { ReactNode } from "react";
import { cx } from "@/components/cx";
import { Heading } from "@/components/layout";
import { Chevron } from "@/components/forms";
import { navFocusRing } from "./SidebarLink";

export function SidebarSectionHeader({
  label,
  open,
  collapsedSidebar,
  onToggle,
}: {
  label: string;
  open: boolean;
  collapsedSidebar: boolean;
  onToggle: () => void;
}) {
  if (collapsedSidebar) {
    return <div role="separator" title={label} className="mx-3 my-2 border-t border-gray-300 dark:border-line" />;
  }
  return (
    <button
      type="button"
      data-nav-item=""
      data-nav-head=""
      data-nav-toggle=""
      aria-expanded={open}
      title={(open ? "Collapse " : "Expand ") + label}
      onClick={onToggle}
      className={cx("mt-3 flex w-full items-center justify-between px-3 py-1 text-left", navFocusRing)}
    >
      <Heading level={2} variant="section-label" className="mb-0">
        {label}
      </Heading>
      <Chevron className={cx("shrink-0 text-gray-500 transition-transform duration-200", !open && "-rotate-90")} />
    </button>
  );
}

// Collapses by animating its grid row to zero; while closed it is inert, so its entries are
// neither focusable nor reached by keyboard navigation.
export function SidebarSectionBody({ open, children }: { open: boolean; children: ReactNode }) {
  return (
    <div
      inert={!open}
      className={cx(
        "grid transition-[grid-template-rows] ease-[cubic-bezier(0.25,1,0.5,1)]",
        open ? "grid-rows-[1fr] duration-300" : "grid-rows-[0fr] duration-200",
      )}
    >
      <div
        className={cx(
          "min-h-0 overflow-hidden transition-[opacity,transform] ease-[cubic-bezier(0.25,1,0.5,1)]",
          open ? "translate-y-0 opacity-100 delay-75 duration-300" : "-translate-y-1 opacity-0 duration-150",
        )}
      >
        {children}
      </div>
    </div>
  );
}

export function SidebarSection({
  label,
  collapsedSidebar,
  collapsedSections,
  onToggle,
  children,
}: {
  label: string;
  collapsedSidebar: boolean;
  collapsedSections: readonly string[];
  onToggle: (label: string) => void;
  children: ReactNode;
}) {
  // A collapsed sidebar shows every section's entries as icons, whatever its stored state.
  const open = collapsedSidebar || !collapsedSections.includes(label);
  return (
    <div data-nav-group="" data-section={label}>
      <SidebarSectionHeader label={label} open={open} collapsedSidebar={collapsedSidebar} onToggle={() => onToggle(label)} />
      <SidebarSectionBody open={open}>{children}</SidebarSectionBody>
    </div>
  );
}
