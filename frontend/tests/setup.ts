import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Without Vitest globals Testing Library cannot register its own cleanup.
afterEach(() => cleanup());

// Waits end on what they wait for; the bound only keeps a broken test from hanging, so it is wide
// enough for a loaded two-core machine.
configure({ asyncUtilTimeout: 10_000 });
