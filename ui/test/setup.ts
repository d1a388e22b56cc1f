import { cleanup, configure } from "@testing-library/preact";
import { afterAll, afterEach } from "vitest";

import { setBridge } from "../src/ipc/bridge";

// A page's answer may take a few seconds on a loaded machine (the whole suite
// runs beside the other test programs); `findBy…` and `waitFor` wait that long.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  if (typeof window === "undefined") return; // a test of the build runs without a page
  cleanup();
  setBridge(null);
  delete window.__WEVI_BOOT__;
});

// Preact runs a render's effects after the next frame, or after 100 ms when no
// frame comes; a timer set later than that fires after it, so once this one
// has fired none of those is left to run against a torn-down page.
afterAll(async () => {
  if (typeof window === "undefined") return;
  await new Promise((resolve) => setTimeout(resolve, 110));
});
