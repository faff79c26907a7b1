import { cx } from "@/components/cx";
import { Heading } from "@/components/layout";
import { useAppInfo } from "@/shell/appInfo";
import { groupSettingsPages, settingsPath } from "@/shell/settings/registry";
import { SidebarLink, navFocusRing } from "./SidebarLink";

export function SettingsNav({ collapsed, onBack }: { collapsed: boolean; onBack: () => void }) {
  const { name, version } = useAppInfo();
  return (
    <div aria-label="Settings pages" role="navigation" className="flex h-full flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto py-2" data-sidebar-scroll="">
        {collapsed ? (
          <button
            type="button"
            data-nav-item=""
            aria-label="Back"
            title="Back"
            onClick={onBack}
            className={cx("flex w-full justify-center py-2 text-gray-700 dark:text-ink", navFocusRing)}
          >
            <span aria-hidden="true" className="text-lg leading-none">
              ←
            </span>
          </button>
        ) : null}
        {groupSettingsPages().map((group) => (
          <div key={group.category}>
            {collapsed ? (
              <div role="separator" title={group.category} className="mx-3 my-2 border-t border-gray-300 dark:border-line" />
            ) : (
              <Heading level={2} variant="section-label" className="mb-0 mt-3 px-3 py-1">
                {group.category}
              </Heading>
            )}
            {group.pages.map((page) => (
              <SidebarLink
                key={page.id}
                to={settingsPath(page.id)}
                name={page.name}
                description={page.description}
                icon={page.icon}
                collapsed={collapsed}
              />
            ))}
          </div>
        ))}
      </div>
      <div className="edge-t border-gray-300 px-3 py-2 text-center font-mono text-[10px] text-gray-500 dark:border-line dark:text-ink-mute">
        {version ? (collapsed ? `v${version.split(".")[0]}` : `${name ?? "Corvexa"} v${version}`) : null}
      </div>
    </div>
  );
}
