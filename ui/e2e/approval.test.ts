// A connect that the host's person allows once, then the host restarted and the
// remote window's Reconnect: the host is asked again, with what the first connect
// asked of its trust and no more; the main window's "Waiting for approval" shows
// that choice and closes once the session is live; nothing is kept on the host.
// Once with the form's trust box unticked, once ticked.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { startHost, type Host } from "./support/host";
import { button, waitForNoDialog, waitForText } from "./support/page";
import { waitUntil } from "./support/processes";
import { openRemoteWindow, startConnect, statusLine, switchToWindow } from "./support/remote_window";

let app: AppSession;

beforeAll(async () => {
  app = await startApp("approval");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
});

const mainWindow = () => switchToWindow(app.browser, (url) => !url.includes("view="));
const remoteWindow = (host: Host) => switchToWindow(app.browser, (url) => url.includes(`hostId=${host.hostId}`));

// How often the host's audit holds this event.
function auditEvents(of: Host, event: string): number {
  const file = join(of.home.env.WEVI_ZIVARA_DATA_DIR!, "security_audit.jsonl");
  if (!existsSync(file)) return 0;
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.includes(`"event":"${event}"`)).length;
}

// The main window's waiting dialog shows the trust choice of the connect; the host's request
// says the same; its person allows it once.
async function allowOnce(host: Host, from: number, trustAsked: boolean) {
  const asked = await host.child.waitLine(/approval requested (\S+)(.*)/, 60_000, from);
  expect(asked[2]!.endsWith(" (asks to be trusted)"), asked[0]).toBe(trustAsked);
  await mainWindow();
  await waitForText(app.browser, "Waiting for approval");
  const box = await app.browser.$('//div[@role="dialog"]//label[normalize-space(.)="Trust this device from now on"]/input');
  expect(await box.isSelected()).toBe(trustAsked);
  host.child.signal("SIGUSR1");
  await host.child.waitLine(new RegExp(`approval approved ${asked[1]}`), 30_000, from);
}

// The main window shows no dialog (and so nothing counts down behind the remote window).
async function noDialog() {
  await mainWindow();
  await waitForNoDialog(app.browser);
}

describe.each([false, true])("a connect the host allowed once (trust asked: %s)", (trustAsked) => {
  let host: Host;
  beforeAll(async () => {
    host = await startHost(`approval-${trustAsked ? "asked" : "plain"}`);
  });
  afterAll(async () => {
    await host?.stop();
  });

  it("is asked about again on Reconnect after the host restarted, with the same trust asked", async () => {
    let from = host.child.output().length;
    await startConnect(app.browser, host, { code: false, trust: trustAsked });
    await allowOnce(host, from, trustAsked);
    await openRemoteWindow(app.browser, host);
    await noDialog();
    expect(auditEvents(host, "trusted_controller_enrolled")).toBe(0);

    await host.kill();
    await remoteWindow(host);
    await waitForText(app.browser, "The host is no longer connected.");
    await host.restart();
    from = host.child.output().length;
    await (await button(app.browser, "Reconnect")).click();
    await allowOnce(host, from, trustAsked);
    await remoteWindow(host);
    await waitUntil("the status line to say Live", async () => /^Live · /.test(await statusLine(app.browser)), 60_000);
    await noDialog();
    expect(auditEvents(host, "trusted_controller_enrolled")).toBe(0);
    expect(existsSync(join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "trusted_controllers.json"))).toBe(false);

    // Done with this host: its session goes, and with it its remote window.
    await mainWindow();
    const row = await app.browser.$(`//li[contains(@class,"host")][contains(., "127.0.0.1:${host.port}")]`);
    await (await row.$("button*=Disconnect")).click();
    await row.waitForExist({ reverse: true, timeout: 30_000 });
  }, 300_000);
});
