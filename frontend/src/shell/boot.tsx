import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppProviders } from "./AppProviders";
import { AppShell, applyRootFontSize } from "./AppShell";
import { loadAppSettings, normalizeFontSize } from "@/state/settings";
import { ThemeProvider } from "@/state/theme/ThemeProvider";
import { applyInitialTheme } from "@/state/theme/themes";

export type WindowKind = { kind: "main" } | { kind: "update"; version: string };

export function readUpdateWindowParams(search: string = window.location.search): WindowKind {
  const params = new URLSearchParams(search);
  const version = params.get("version");
  return params.get("window") === "update" && version ? { kind: "update", version } : { kind: "main" };
}

// The window may open the page by its file name; the routes know the document as "/".
export function entryPath(pathname: string): string | null {
  return pathname === "/index.html" ? "/" : null;
}

export async function bootstrap(root: HTMLElement = document.getElementById("root")!): Promise<void> {
  applyInitialTheme();
  const entry = entryPath(window.location.pathname);
  if (entry) window.history.replaceState(window.history.state, "", entry + window.location.search + window.location.hash);
  const target = readUpdateWindowParams();
  if (target.kind === "update") {
    // The update window mounts nothing but the theme and its page.
    const { UpdateWindow } = await import("@/update/UpdateWindow");
    createRoot(root).render(
      <StrictMode>
        <ThemeProvider>
          <UpdateWindow version={target.version} />
        </ThemeProvider>
      </StrictMode>,
    );
    return;
  }
  // The page's first styles use the stored text size: set after the first frame instead, it would
  // change every size given in rem under elements already styled, and run their transitions (the
  // sidebar's title, whose sliding makes it a layer of its own that the compositor then keeps
  // blurring under the palette's backdrop on every frame).
  try {
    applyRootFontSize(normalizeFontSize(loadAppSettings().fontSize));
  } catch {
    // Unreadable settings: the size follows once the settings store has its defaults.
  }
  createRoot(root).render(
    <StrictMode>
      <AppProviders>
        <AppShell />
      </AppProviders>
    </StrictMode>,
  );
}
