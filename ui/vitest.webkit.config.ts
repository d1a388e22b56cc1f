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
    // A hook starts the program, hosts or a cloud; each of their steps has a deadline of its
    // own that names what it waited for (the program's start keeps within 150 s), and the
    // hook's limit is above them, so that a step that hangs says which one it is.
    hookTimeout: 240_000,
    pool: "forks",
  },
});
