import { Heading } from "@/components/layout";

// The update window's page. It names the version the core found; downloading and installing
// arrive with the update flow.
export function UpdateWindow({ version }: { version: string }) {
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-2 p-8 text-center">
      <Heading level={1}>Update available</Heading>
      <p className="text-gray-600 dark:text-ink-dim" data-testid="update-version">
        Corvexa {version} is available.
      </p>
    </main>
  );
}
