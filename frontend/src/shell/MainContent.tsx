import { Suspense, useEffect, useLayoutEffect, useRef } from "react";
import { Outlet, useLocation, useNavigate } from "react-router-dom";
import { loadAppSettings, normalizeDefaultTool } from "@/state/settings";
import { useTools } from "./tools/ToolsContext";
import { PageErrorBoundary } from "./PageErrorBoundary";
import { PageLoadingFallback } from "./PageLoadingFallback";

export function MainContent() {
  const location = useLocation();
  const navigate = useNavigate();
  const tools = useTools();
  // The chosen default tool replaces the home page once, when the window opens on it; going home
  // later shows the home page.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (location.pathname !== "/" || new URLSearchParams(location.search).has("window")) return;
    const id = normalizeDefaultTool(loadAppSettings().defaultTool);
    if (id !== "home" && tools.some((tool) => tool.id === id)) navigate(`/${id}`, { replace: true });
  }, [location.pathname, location.search, navigate, tools]);
  // One scrolling area holds every page: a page opened by any way (the sidebar, the palette, a
  // shortcut, a link) starts at its top instead of where the previous page was left.
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [location.pathname]);
  return (
    <main id="main-content" tabIndex={-1} className="relative flex min-w-0 flex-1 flex-col overflow-hidden outline-none">
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-testid="page-scroller">
        <div className="mx-auto p-6">
          <PageErrorBoundary key={location.pathname}>
            <Suspense fallback={<PageLoadingFallback />}>
              <Outlet />
            </Suspense>
          </PageErrorBoundary>
        </div>
      </div>
    </main>
  );
}
