import { useEffect } from "react";
import { BrowserRouter } from "react-router-dom";
import { useAppInfo } from "./appInfo";
import { AppRoutes } from "./AppRoutes";
import { QuitGuardSync } from "./QuitGuardSync";
import { applyTerminalSettings } from "./settings/corePushes";
import { normalizeFontSize, useAppSettings } from "./settings/store";
import { Sidebar } from "./sidebar/Sidebar";
import { useDragRegions } from "./useDragRegions";

function useRootFontSize() {
  const fontSize = normalizeFontSize(useAppSettings().fontSize);
  useEffect(() => {
    document.documentElement.style.fontSize = `${fontSize}px`;
  }, [fontSize]);
}

// The product name and version as the core reports them; browser tests look for it here.
function AppVersion() {
  const { name, version } = useAppInfo();
  return <span data-testid="app-version">{name && version ? `${name} ${version}` : ""}</span>;
}

// Everything inside the router; tests mount it in a memory router.
export function AppLayout() {
  return (
    <>
      {/* Drawn first and without a z-index, so the sidebar and the page (both positioned) stay
          above it and keep their clicks; it only catches presses where nothing else is drawn. */}
      <div className="titlebar fixed inset-x-0 top-0 grid h-[30px] select-none grid-cols-[auto_max-content] bg-transparent">
        <div data-corvexa-drag-region="" />
      </div>
      <div className="app flex h-[calc(100vh-28px)] flex-row overflow-hidden">
        <Sidebar />
        <AppRoutes />
      </div>
      <footer
        data-testid="status-bar"
        className="fixed inset-x-0 bottom-0 flex h-7 items-center justify-end edge-t border-gray-300 bg-gray-50 px-3 font-mono text-[10px] text-gray-500 dark:border-line dark:bg-surface dark:text-ink-mute"
      >
        <AppVersion />
      </footer>
    </>
  );
}

export function AppShell() {
  useRootFontSize();
  useDragRegions();
  useEffect(() => {
    // The core keeps the cap and the shell only in memory, so every start pushes them again.
    void applyTerminalSettings();
  }, []);
  return (
    <>
      <BrowserRouter>
        <AppLayout />
      </BrowserRouter>
      <QuitGuardSync />
    </>
  );
}
