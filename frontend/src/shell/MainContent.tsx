import { Suspense } from "react";
import { Outlet, useLocation } from "react-router-dom";
import { PageErrorBoundary } from "./PageErrorBoundary";
import { PageLoadingFallback } from "./PageLoadingFallback";

export function MainContent() {
  const location = useLocation();
  return (
    <main id="main-content" tabIndex={-1} className="relative flex min-w-0 flex-1 flex-col overflow-hidden outline-none">
      <div className="min-h-0 flex-1 overflow-y-auto">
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
