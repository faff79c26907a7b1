import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppProviders } from "./AppProviders";
import { AppShell } from "./AppShell";
import { ThemeProvider } from "./theme/ThemeProvider";
import { applyInitialTheme } from "./theme/themes";

export type WindowKind = { kind: "main" } | { kind: "update"; version: string };

export function readUpdateWindowParams(search: string = window.location.search): WindowKind {
  const params = new URLSearchParams(search);
  const version = params.get("version");
  return params.get("window") === "update" && version ? { kind: "update", version } : { kind: "main" };
}

export async function bootstrap(root: HTMLElement = document.getElementById("root")!): Promise<void> {
  applyInitialTheme();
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
  createRoot(root).render(
    <StrictMode>
      <AppProviders>
        <AppShell />
      </AppProviders>
    </StrictMode>,
  );
}
