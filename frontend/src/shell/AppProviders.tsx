import type { ReactNode } from "react";
import { AttachmentProvider } from "@/providers/attachments";
import { ClipboardDetectionProvider } from "@/providers/clipboardDetection";
import { ExternalPagesProvider, FavoritesProvider } from "@/providers/externalPages";
import { SkillsProvider } from "@/providers/skills";
import { WorkspaceProvider } from "@/providers/workspace";
import { ThemeProvider } from "@/state/theme/ThemeProvider";

// Outermost first: each provider may use the ones around it.
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <ThemeProvider>
      <ExternalPagesProvider>
        <FavoritesProvider>
          <ClipboardDetectionProvider>
            <WorkspaceProvider>
              <SkillsProvider>
                <AttachmentProvider>{children}</AttachmentProvider>
              </SkillsProvider>
            </WorkspaceProvider>
          </ClipboardDetectionProvider>
        </FavoritesProvider>
      </ExternalPagesProvider>
    </ThemeProvider>
  );
}
