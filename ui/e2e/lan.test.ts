// LAN discovery: the program in namespace a scans, finds our host in
// namespace b (its name listed without the direction override it holds) and
// connects to it with the host's code. The WebDriver client
// must reach the driver on namespace a's loopback, so this file runs a
// second time inside namespace a for the page steps (WEVI_E2E_LAN_INNER).
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { startHost, type Host } from "./support/host";
import { NetnsPair, netnsUnavailable } from "./support/netns";
import { button, waitForText } from "./support/page";
import { Child } from "./support/processes";

const inner = process.env.WEVI_E2E_LAN_INNER === "1";
const skip = inner ? null : netnsUnavailable();

describe.runIf(!inner && !skip)("LAN discovery across a namespace pair", () => {
  let pair: NetnsPair;
  let host: Host;
  beforeAll(async () => {
    pair = new NetnsPair("lan");
    // Its name holds a right-to-left override: "report\u202Etxt.exe" would read "reportexe.txt".
    host = await startHost("lan", {
      lanDiscovery: true,
      prefix: pair.exec(pair.b),
      settings: { custom_device_name: "report\u202Etxt.exe" },
    });
  });
  afterAll(async () => {
    await host?.stop();
    pair?.remove();
  });

  it("finds the host and connects to it", async () => {
    const run = new Child(
      "vitest (namespace a)",
      pair.exec(pair.a)[0]!,
      [...pair.exec(pair.a).slice(1), process.execPath, "node_modules/vitest/vitest.mjs", "run", "--config", "vitest.webkit.config.ts", "e2e/lan.test.ts"],
      {
        env: {
          ...process.env,
          WEVI_E2E_LAN_INNER: "1",
          WEVI_E2E_LAN_HOST_ID: host.hostId,
          WEVI_E2E_LAN_CODE: host.code,
          WEVI_E2E_LAN_ADDR: `${pair.addrB}:${host.port}`,
        },
      },
    );
    await run.waitLine(/Test Files /, 240_000).catch(() => {});
    await new Promise<void>((resolve) => (run.exited !== null ? resolve() : run.proc.once("exit", () => resolve())));
    expect(run.exited, run.tail(8000)).toBe(0);
    expect(run.output()).toMatch(/1 passed/);
  }, 300_000);
});

// WebKitWebDriver now and then answers a command of this page with "unknown error" (about one
// run in twenty, two seconds into the page's life, with nothing in the driver's or the
// program's log); a step that met it is taken again at the next round of its wait, so that the
// driver's answer is not taken for the page's. Any other error fails the test.
async function unlessDriverHiccup(step: () => Promise<boolean>): Promise<boolean> {
  try {
    return await step();
  } catch (e) {
    if (/unknown error/.test(String(e))) return false;
    throw e;
  }
}

describe.runIf(inner)("inside namespace a", () => {
  let app: AppSession;
  beforeAll(async () => {
    app = await startApp("lan");
  });
  afterAll(async () => app?.stop());

  it("scans, lists the host and connects to its session port", async () => {
    const hostId = process.env.WEVI_E2E_LAN_HOST_ID!;
    const addr = process.env.WEVI_E2E_LAN_ADDR!;
    await waitForText(app.browser, "On this network");
    // Scan until the host answered. The list is taken once no scan runs (the button can be
    // clicked again): a scan still running redraws it.
    await app.browser.waitUntil(
      () =>
        unlessDriverHiccup(async () => {
          const scan = await button(app.browser, "Scan");
          if (!(await scan.isEnabled()) || !(await scan.isClickable())) return false;
          if ((await app.browser.execute(() => document.body.innerText)).includes(addr)) return true;
          await scan.click();
          return false;
        }),
      { timeout: 60_000, interval: 2_000, timeoutMsg: `the host at ${addr} never answered the scan` },
    );
    const row = await app.browser.$(`//li[contains(., "${addr}")]`);
    // The name as the list shows it: without the override, nothing reversed.
    const listed = await row.getText();
    expect(listed).toContain("reporttxt.exe");
    expect(listed).not.toMatch(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/);
    // Clicked once it can take a click where it stands: the list's redraw after a scan moves it.
    // A click the driver answered with its error may still have been taken: the prompt shows.
    const connect = await row.$("button");
    const dialog = await app.browser.$('[role="dialog"]');
    await app.browser.waitUntil(
      () =>
        unlessDriverHiccup(async () => {
          if (await dialog.isExisting()) return true;
          if (!(await connect.isClickable())) return false;
          await connect.click();
          return dialog.isExisting();
        }),
      { timeout: 60_000, interval: 500, timeoutMsg: "the host's prompt never showed after the connect" },
    );
    await (await dialog.$("input[type=password]")).setValue(process.env.WEVI_E2E_LAN_CODE!);
    await (await dialog.$("button=Verify")).click();
    const connected = await app.browser.$(`li.host[data-host-id="${hostId}"]`);
    await connected.waitForExist({ timeout: 60_000 });
    expect(await connected.getText()).toContain(`${addr} · Direct`);
  });
});

describe.runIf(!inner && !!skip)("LAN discovery across a namespace pair", () => {
  it.skip(`skipped: ${skip}`, () => {});
});
