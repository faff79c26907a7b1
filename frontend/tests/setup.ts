import { afterEach } from "vitest";

// Tests of pure rules run without a document (their files say `@vitest-environment node`) and skip
// the DOM helpers, which are most of a file's set-up time.
if (typeof document !== "undefined") {
  await import("@testing-library/jest-dom/vitest");
  const { cleanup, configure } = await import("@testing-library/react");
  // Without Vitest globals Testing Library cannot register its own cleanup.
  afterEach(() => cleanup());
  // Waits end on what they wait for; the bound only keeps a broken test from hanging, so it is wide
  // enough for a loaded two-core machine.
  configure({ asyncUtilTimeout: 10_000 });
}
