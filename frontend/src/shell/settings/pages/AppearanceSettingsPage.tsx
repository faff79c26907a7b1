import { Card } from "@/components/layout";
import { Button, Label } from "@/components/forms";
import { cx } from "@/components/cx";
import { CheckIcon, MonitorIcon, MoonIcon, SunIcon } from "@/icons";
import { useTheme } from "@/state/theme/ThemeProvider";
import { themes, type AppearanceMode, type ThemeDefinition } from "@/state/theme/themes";
import { normalizeFontSize, saveAppSettings, useAppSettings } from "@/state/settings";
import { SettingsPageFrame } from "./SettingsPageFrame";

const modes: Array<{ mode: AppearanceMode; label: string; icon: typeof SunIcon }> = [
  { mode: "light", label: "Light", icon: SunIcon },
  { mode: "dark", label: "Dark", icon: MoonIcon },
  { mode: "auto", label: "Auto", icon: MonitorIcon },
];

function ThemeCard({ theme, active, dark, onPick }: { theme: ThemeDefinition; active: boolean; dark: boolean; onPick: () => void }) {
  const swatch = dark ? theme.swatches.dark : theme.swatches.light;
  return (
    <button
      type="button"
      aria-pressed={active}
      data-theme-card={theme.id}
      onClick={onPick}
      className={cx(
        "edge relative rounded-lg p-3 text-left transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-cyan-500",
        active ? "border-cyan-500 bg-cyan-500/10" : "border-gray-400 hover:border-gray-600 dark:border-line-strong",
      )}
    >
      {active ? (
        <span className="absolute right-1 top-1 z-10 flex h-5 w-5 items-center justify-center rounded-full bg-accent text-on-accent">
          <CheckIcon size={12} />
        </span>
      ) : null}
      <div className="relative mb-3 h-16 overflow-hidden rounded-sm" style={{ background: swatch.bg }}>
        <div className="absolute inset-x-2 top-2 h-4 rounded-sm p-1" style={{ background: swatch.surface }}>
          <div className="h-1.5 w-1/2 rounded-full" style={{ background: swatch.fg, opacity: 0.7 }} />
        </div>
        <div
          className="absolute bottom-2 right-2 h-3 w-9"
          style={{ background: swatch.accent, borderRadius: Math.min(theme.radius, 10) }}
        />
      </div>
      <div className="text-sm font-semibold text-paper-ink dark:text-ink-hi">{theme.name}</div>
      <div className="mt-1 text-xs text-gray-600 dark:text-ink-dim">{theme.tagline}</div>
      <div className="mt-2 font-mono text-[10px] text-gray-500 dark:text-ink-mute">
        {theme.fonts.sans} / {theme.fonts.mono}
      </div>
    </button>
  );
}

export default function AppearanceSettingsPage() {
  const { themeId, setThemeId, theme, appearance, setAppearance, resolvedAppearance } = useTheme();
  const fontSize = normalizeFontSize(useAppSettings().fontSize);
  return (
    <SettingsPageFrame pageId="appearance">
      <Card title="Appearance">
        <div className="flex flex-col gap-6">
          <div>
            <Label>Theme:</Label>
            <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
              {themes.map((entry) => (
                <ThemeCard
                  key={entry.id}
                  theme={entry}
                  active={entry.id === themeId}
                  dark={resolvedAppearance === "dark"}
                  onPick={() => setThemeId(entry.id)}
                />
              ))}
            </div>
          </div>
          <div>
            <Label>Appearance:</Label>
            <div className="flex flex-wrap gap-2">
              {modes.map(({ mode, label, icon }) => (
                <Button key={mode} variant={appearance === mode ? "primary" : "secondary"} icon={icon} onClick={() => setAppearance(mode)}>
                  {label}
                </Button>
              ))}
            </div>
            <p className="mt-2 text-sm text-gray-600 dark:text-ink-dim" data-testid="appearance-summary">
              {appearance === "auto"
                ? `Automatically matches your system theme preference — ${theme.name} theme`
                : `Currently using ${appearance} appearance — ${theme.name} theme`}
            </p>
          </div>
          <div>
            <Label htmlFor="font-size">Font Size: {fontSize}px</Label>
            <input
              id="font-size"
              type="range"
              min={10}
              max={20}
              step={1}
              value={fontSize}
              onChange={(event) => saveAppSettings({ fontSize: normalizeFontSize(event.target.value) })}
              className="w-full accent-cyan-500"
            />
            <div className="flex justify-between font-mono text-xs text-gray-500 dark:text-ink-mute">
              <span>10px</span>
              <span>20px</span>
            </div>
          </div>
        </div>
      </Card>
    </SettingsPageFrame>
  );
}
