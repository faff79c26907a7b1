import { useEffect } from "react";
import { BrowserRouter } from "react-router-dom";
import { AppRoutes } from "./AppRoutes";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { ApprovalDialog } from "./approval/ApprovalDialog";
import { QuitConfirmDialog } from "./quit/QuitConfirmDialog";
import { applyTerminalSettings } from "./settings/corePushes";
import { normalizeFontSize, useAppSettings } from "@/state/settings";
import { Sidebar } from "./sidebar/Sidebar";
import { StatusBar } from "./statusbar/StatusBar";
import { useDragRegions } from "./useDragRegions";
import { KeyboardLayer } from "./KeyboardLayer";

export function applyRootFontSize(fontSize: number): void {
  document.documentElement.style.fontSize = `${fontSize}px`;
}

// The start-up applies the stored size before the first render (see bootstrap); this follows changes.
function useRootFontSize() {
  const fontSize = normalizeFontSize(useAppSettings().fontSize);
  useEffect(() => applyRootFontSize(fontSize), [fontSize]);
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
        <KeyboardLayer />
      </div>
      <StatusBar />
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
      <BrowserRouter future={ROUTER_FUTURE}>
        <AppLayout />
      </BrowserRouter>
      <QuitConfirmDialog />
      <ApprovalDialog />
    </>
  );
}
