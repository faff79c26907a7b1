export function PageLoadingFallback() {
  return <div className="flex h-full min-h-[50vh] items-center justify-center text-sm text-gray-500 dark:text-ink-mute">Loading…</div>;
}
