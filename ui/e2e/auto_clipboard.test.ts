// The automatic clipboard of the remote window against our real host: switched on in the
// clipboard tab, text copied on the host's display arrives on this computer's while the screen
// shows, and text copied here arrives on the host's; switched off, neither goes any more.
// Both clipboards are read and served by xclip on their own X displays.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { clipboardOf, ownClipboard } from "./support/clipboard";
import { startHost, type Host } from "./support/host";
import { waitForText } from "./support/page";
import { connectByAddress, openTab } from "./support/remote_window";
import { Child, waitUntil } from "./support/processes";

let app: AppSession;
let host: Host;
const owners: Child[] = [];

const tab = (name: string) => openTab(app.browser, name);

async function toggle(on: boolean) {
  const b = app.browser;
  await tab("Clipboard");
  const sw = await b.$('//input[@role="switch"]');
  await sw.click();
  // The box flips at the click; the switch is enabled again once the host's side has turned.
  await b.waitUntil(async () => (await sw.isEnabled()) && (await sw.isSelected()) === on, {
    timeout: 30_000,
    timeoutMsg: `the automatic clipboard did not turn ${on ? "on" : "off"}: ${await (await b.$("#auto-clipboard-note")).getText()}`,
  });
}

beforeAll(async () => {
  host = await startHost("auto-clipboard");
  app = await startApp("auto-clipboard");
  await waitForText(app.browser, "Connect to a device");
  await connectByAddress(app.browser, host);
});

afterAll(async () => {
  for (const o of owners) await o.stop();
  await app?.stop();
  await host?.stop();
});

describe("the automatic clipboard", () => {
  it("carries copied text both ways while on, and stops when off", async () => {
    const here = app.display.name;
    const there = host.display.name;
    owners.push(await ownClipboard(there, "on the host before the switch"));
    await toggle(true);
    expect(await (await app.browser.$("#auto-clipboard-note")).getText()).toBe(
      "While on, text copied on either side arrives on the other.",
    );
    await tab("Screen");

    const fromHost = `copied on the host ${Date.now()} 剪贴板`;
    owners.push(await ownClipboard(there, fromHost));
    await waitUntil("the host's copy on this computer", () => clipboardOf(here) === fromHost, 30_000);

    const fromHere = `copied here ${Date.now()}`;
    owners.push(await ownClipboard(here, fromHere));
    await waitUntil("this computer's copy on the host", () => clipboardOf(there) === fromHere, 30_000);

    await toggle(false);
    const lateThere = `late on the host ${Date.now()}`;
    const lateHere = `late here ${Date.now()}`;
    owners.push(await ownClipboard(there, lateThere));
    owners.push(await ownClipboard(here, lateHere));
    // Several rounds of both sides' looks (1.2 s each) and of the window's (1 s): nothing moves.
    const quietUntil = Date.now() + 8_000;
    while (Date.now() < quietUntil) {
      expect(clipboardOf(here)).toBe(lateHere);
      expect(clipboardOf(there)).toBe(lateThere);
      await new Promise((r) => setTimeout(r, 500));
    }
  });
});
