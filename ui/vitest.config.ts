import { defineConfig } from "vitest/config";

// Unit tests: jsdom, a mocked bridge, no native core.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}", "src/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    restoreMocks: true,
    pool: "threads",
    // axe over a whole view takes seconds of CPU; on a busy two-core machine the
    // default 5 s cuts such a test off while it is still working.
    testTimeout: 60_000,
  },
});
