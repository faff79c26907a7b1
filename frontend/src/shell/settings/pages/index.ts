import { lazy, type ComponentType, type LazyExoticComponent } from "react";

// Settings pages load on demand like tool pages; the ones of other subsystems register here
// as they land.
export const settingsPageComponents: Record<string, LazyExoticComponent<ComponentType>> = {
  general: lazy(() => import("./GeneralSettingsPage")),
  appearance: lazy(() => import("./AppearanceSettingsPage")),
  updates: lazy(() => import("@/shell/update/UpdatesSettingsPage")),
  projects: lazy(() => import("./ProjectsSettingsPage")),
  terminal: lazy(() => import("./TerminalSettingsPage")),
  "webhook-server": lazy(() => import("./WebhookServerSettingsPage")),
  backup: lazy(() => import("./BackupSettingsPage")),
  "keyboard-shortcuts": lazy(() => import("@/shell/shortcuts/KeyboardShortcutsSettingsPage")),
  "external-pages": lazy(() => import("@/shell/external/ExternalPagesSettingsPage")),
  "agent-integration": lazy(() => import("./AgentIntegrationSettingsPage")),
  skills: lazy(() => import("./SkillsSettingsPage")),
  ...(import.meta.env.DEV ? { developer: lazy(() => import("./DeveloperSettingsPage")) } : {}),
};
