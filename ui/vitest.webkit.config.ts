import { defineConfig } from "vitest/config";

// End-to-end tests: the real shell under Xvfb, driven by WebKitWebDriver.
// One file at a time: each starts its own displays, shell and driver.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.test.ts"],
    setupFiles: ["e2e/support/failure_output.ts"],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
    pool: "forks",
  },
});
