import { useEffect } from "react";
import { RouterProvider, createBrowserRouter } from "react-router-dom";
import { AppRoutes } from "./AppRoutes";
import { DATA_ROUTER_FUTURE, ROUTER_FUTURE } from "@/state/routerFuture";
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

// One router for the life of the page, made once the start-up has settled the first location. A
// data router, since only such a router lets a page hold a move away until the user has answered
// (a skill's changed Edit tab asks first); the route table itself stays below, in AppRoutes.
let appRouter: ReturnType<typeof createBrowserRouter> | undefined;
function router() {
  appRouter ??= createBrowserRouter([{ path: "*", element: <AppLayout /> }], { future: DATA_ROUTER_FUTURE });
  return appRouter;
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
      <RouterProvider router={router()} future={{ v7_startTransition: ROUTER_FUTURE.v7_startTransition }} />
      <QuitConfirmDialog />
      <ApprovalDialog />
    </>
  );
}
