import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

import { setBridge } from "../src/ipc/bridge";

afterEach(() => {
  if (typeof window === "undefined") return; // a test of the build runs without a page
  cleanup();
  setBridge(null);
  delete window.__WEVI_BOOT__;
});
