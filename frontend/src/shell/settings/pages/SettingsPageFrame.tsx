import type { ReactNode } from "react";
import { PageContainer, PageHeader } from "@/components/layout";
import { findSettingsPage } from "../registry";

export function SettingsPageFrame({ pageId, children }: { pageId: string; children: ReactNode }) {
  const page = findSettingsPage(pageId);
  return (
    <PageContainer maxWidth="md">
      <PageHeader title={page?.name ?? "Settings"} description={page?.description ?? ""} />
      <div className="flex flex-col gap-6">{children}</div>
    </PageContainer>
  );
}
