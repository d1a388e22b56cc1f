import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

import { setBridge } from "../src/ipc/bridge";

afterEach(() => {
  cleanup();
  setBridge(null);
  delete window.__WEVI_BOOT__;
});
