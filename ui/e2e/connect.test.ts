// The connect flows against our real host: the host's access code entered
// in the prompt (after a wrong one), the host's user approving, the whole
// connect by keyboard alone, the host trusting this device only when the
// connect form asked it to, a saved device connected with its saved PIN, and
// a wrong PIN in the window's own words, and a session the host's person
// ended, said in the window's words too.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { startHost, type Host, type HostOptions } from "./support/host";
import { waitForScreenText } from "./support/ocr";
import { appWindows, bodyText, button, byLabel, typeIntoFocused, typePromptedPin, waitForNoDialog, waitForText } from "./support/page";

let app: AppSession;
let host: Host;
let main: string;

beforeAll(async () => {
  host = await startHost("connect");
  app = await startApp("connect");
  await waitForText(app.browser, "Connect to a device");
  main = await app.browser.getWindowHandle();
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

async function mainWindow() {
  await app.browser.switchToWindow(main);
}

async function connectedRow(of: Host = host) {
  const row = await app.browser.$(`li.host[data-host-id="${of.hostId}"]`);
  await row.waitForExist({ timeout: 60_000, timeoutMsg: "the host never appeared among the connected devices" });
  return row;
}

async function disconnect(of: Host = host) {
  await mainWindow();
  const row = await connectedRow(of);
  const from = of.child.output().length;
  await (await row.$("button*=Disconnect")).click();
  await row.waitForExist({ reverse: true, timeout: 30_000 });
  await of.child.waitLine(/controller disconnected /, 30_000, from);
}

async function startConnect(to: Host = host, pin?: string) {
  const addr = await byLabel(app.browser, "Address (host or host:port)");
  await addr.setValue(`127.0.0.1:${to.port}`);
  if (pin !== undefined) await (await byLabel(app.browser, "Security PIN (optional)")).setValue(pin);
  await (await button(app.browser, "Connect")).click();
}

// A host of the enclosing describe block's own, started before its tests and stopped after.
function ownHost(tag: string, started: (h: Host) => void, options: HostOptions = {}) {
  let own: Host | undefined;
  beforeAll(async () => started((own = await startHost(tag, options))));
  afterAll(async () => {
    await own?.stop();
  });
}

// Chinese characters and punctuation: none belongs in an English window.
const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;
const WRONG_PIN = "The PIN or access code is wrong. Check it in the host's Settings and try again.";
const KICKED = "The person at the device ended this remote session. Ask them before you connect again.";

// How often the host's audit holds this event.
function auditEvents(of: Host, event: string): number {
  const file = join(of.home.env.WEVI_ZIVARA_DATA_DIR!, "security_audit.jsonl");
  if (!existsSync(file)) return 0;
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.includes(`"event":"${event}"`)).length;
}

// The main window's failure line once the connect has ended: the host wrote
// `event` into its audit for the `count`th time and the form takes a connect again.
async function failureAfter(of: Host, event: string, count: number): Promise<string> {
  await app.browser.waitUntil(async () => auditEvents(of, event) >= count, {
    timeout: 60_000,
    timeoutMsg: `the host's audit never held ${count} × ${event}`,
  });
  const connect = await button(app.browser, "Connect");
  await connect.waitForEnabled({ timeout: 60_000 });
  const alert = await app.browser.$('.connect-status [role="alert"]');
  await alert.waitForExist({ timeout: 30_000 });
  return alert.getText();
}

describe("connecting to our host", () => {
  // In this order: a controller the host's user approved comes back on the
  // host's reconnect ticket without another prompt.
  it("by keyboard alone", async () => {
    await mainWindow();
    // From the top of the page: Settings, the two connect modes, then the address.
    const addrId = await (await byLabel(app.browser, "Address (host or host:port)")).getAttribute("id");
    for (let i = 0; i < 10; i++) {
      await app.browser.keys("Tab");
      if ((await app.browser.execute(() => document.activeElement?.id)) === addrId) break;
    }
    expect(await app.browser.execute(() => document.activeElement?.id)).toBe(addrId);
    await typeIntoFocused(app.browser, `127.0.0.1:${host.port}`);
    await app.browser.keys("Enter");
    await waitForText(app.browser, "Or enter its security PIN");
    await typePromptedPin(app.browser, host.code);
    await app.browser.keys("Enter");
    await connectedRow();
    await disconnect();
  });

  it("with its access code, after the host refused a wrong one", async () => {
    const from = host.child.output().length;
    await startConnect();
    const dialog = await app.browser.$('[role="dialog"]');
    await dialog.waitForExist({ timeout: 60_000 });
    const field = await dialog.$("input[type=password]");
    await field.setValue("0000-0000");
    await (await dialog.$("button=Verify")).click();
    const refusal = await dialog.$('[role="alert"]');
    await refusal.waitForExist({ timeout: 30_000 });
    expect(await refusal.getText()).toBe(WRONG_PIN);
    expect(await field.getValue()).toBe("");
    await field.setValue(host.code);
    await (await dialog.$("button=Verify")).click();
    const row = await connectedRow();
    expect(await row.getText()).toMatch(/127\.0\.0\.1:\d+ · Direct · \d+ ms/);
    await host.child.waitLine(/controller connected /, 30_000, from);
    // The connect opened the host's first target in a remote window of its own.
    await app.browser.waitUntil(async () => (await appWindows(app.browser)).length === 2, {
      timeout: 30_000,
      timeoutMsg: "no remote window opened",
    });
    expect(await bodyText(app.browser)).not.toContain(host.code);
    await disconnect();
  });

  it("approved by the person at the host", async () => {
    const from = host.child.output().length;
    await mainWindow();
    await startConnect();
    await waitForText(app.browser, "Waiting for approval");
    const asked = await host.child.waitLine(/approval requested (\S+)/, 30_000, from);
    host.child.signal("SIGUSR1");
    await host.child.waitLine(new RegExp(`approval approved ${asked[1]}`), 30_000, from);
    await connectedRow();
    await waitForNoDialog(app.browser);
    await disconnect();
  });

  // Last: once trusted, this device is let in without asking.
  it("is trusted by the host only when the connect form asked for it", async () => {
    const trustFile = join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "trusted_controllers.json");
    const trustBox = () => app.browser.$('//label[normalize-space(.)="Ask the host to trust this device"]/input');
    // The host's person answers "Allow once" (SIGUSR1) or "Allow and trust" (SIGQUIT); the
    // request says whether this device asked to be trusted.
    const approveNext = async (from: number, signal: "SIGUSR1" | "SIGQUIT", trustAsked: boolean) => {
      await waitForText(app.browser, "Waiting for approval");
      const asked = await host.child.waitLine(/approval requested (\S+)(.*)/, 30_000, from);
      expect(asked[2]!.endsWith(" (asks to be trusted)")).toBe(trustAsked);
      host.child.signal(signal);
      await host.child.waitLine(new RegExp(`approval approved ${asked[1]}`), 30_000, from);
    };
    await mainWindow();
    expect(await (await trustBox()).isSelected()).toBe(false);
    // Unticked: the prompt shows the box as the form did (it applies to a PIN typed there), and
    // even "Allow and trust" keeps nothing.
    let from = host.child.output().length;
    await startConnect();
    await waitForText(app.browser, "Waiting for approval");
    const shown = await app.browser.$('//div[@role="dialog"]//label[normalize-space(.)="Trust this device from now on"]/input');
    expect(await shown.isSelected()).toBe(false);
    await approveNext(from, "SIGQUIT", false);
    await connectedRow();
    await disconnect();
    expect(existsSync(trustFile)).toBe(false);

    // Ticked, the host's person allows it once: in, and nothing kept either.
    await (await trustBox()).click();
    from = host.child.output().length;
    await startConnect();
    await approveNext(from, "SIGUSR1", true);
    await connectedRow();
    await disconnect();
    expect(existsSync(trustFile)).toBe(false);

    // So the next connect asks again; "Allow and trust" makes this device trusted.
    from = host.child.output().length;
    await startConnect();
    await approveNext(from, "SIGQUIT", true);
    await connectedRow();
    await disconnect();
    expect(existsSync(trustFile)).toBe(true);

    // Trusted: let in at once, nobody asked.
    from = host.child.output().length;
    await startConnect();
    await connectedRow();
    expect(host.child.output().slice(from)).not.toMatch(/approval requested/);
    expect(await app.browser.$('[role="dialog"]').isExisting()).toBe(false);
    await disconnect();
  });
});

// A host of its own with a security PIN, which this window saves with what was typed with
// its address (the host is not asked to trust this device, so the bookmark may keep a PIN):
// its rotating access code is not kept, and the card says so; its security PIN is, the card
// says so, and its connect has the program offer that PIN, which the window never holds.
const SAVED_PIN = "482913";
describe("a device saved with what was typed with its address", () => {
  let saved!: Host;
  ownHost("connect-saved", (h) => (saved = h), { settings: { security_pin: SAVED_PIN } });
  const card = () => app.browser.$(`//ul[@aria-label="Saved devices"]/li[contains(., "127.0.0.1:${saved.port}")]`);

  async function connectAndSave(pin: string, shown: string) {
    await mainWindow();
    // The box an earlier test ticked: a host that trusts this device keeps no PIN.
    const trust = await app.browser.$('//label[normalize-space(.)="Ask the host to trust this device"]/input');
    if (await trust.isSelected()) await trust.click();
    expect(await trust.isSelected()).toBe(false);
    await startConnect(saved, pin);
    await connectedRow(saved);
    await disconnect(saved);
    const addr = `127.0.0.1:${saved.port}`;
    await (await card()).waitForExist({ timeout: 30_000, timeoutMsg: "the host was never listed among the saved devices" });
    await app.browser.waitUntil(async () => (await (await card()).getText()).includes(`${addr} · ${shown}`), {
      timeout: 30_000,
      timeoutMsg: `the saved device never said "${shown}"`,
    });
    expect(await bodyText(app.browser)).not.toContain(pin);
  }

  it("keeps no access code, which the host renews: the card says no PIN is saved", async () => {
    await connectAndSave(saved.code, "No PIN saved");
  });

  it("keeps its security PIN and is connected again from its card with it, nobody asked", async () => {
    await connectAndSave(SAVED_PIN, "PIN saved");

    const from = saved.child.output().length;
    await (await (await card()).$("button=Connect")).click();
    await connectedRow(saved);
    await saved.child.waitLine(/controller connected /, 30_000, from);
    expect(saved.child.output().slice(from)).not.toMatch(/approval requested/);
    expect(await app.browser.$('[role="dialog"]').isExisting()).toBe(false);
    await disconnect(saved);
  });
});

// A host of its own, which no earlier connect of this window let it into
// (a ticket or trust would admit it without looking at the PIN).
describe("a wrong PIN typed with the address", () => {
  let locking!: Host;
  ownHost("connect-lock", (h) => (locking = h));

  it("is refused in the window's own words, no Chinese", async () => {
    await mainWindow();
    await startConnect(locking, "0000-0000");
    expect(await failureAfter(locking, "auth_pin_failed", 1)).toBe(`Could not connect to 127.0.0.1:${locking.port}: ${WRONG_PIN}`);
    expect(await bodyText(app.browser)).not.toMatch(CJK);
  });

  it("five times locks it out: the window says for how long", async () => {
    await mainWindow();
    // The fifth wrong PIN from one address starts a lock of 60 s.
    for (let i = auditEvents(locking, "auth_pin_failed") + 1; i <= 4; i++) {
      await startConnect(locking, "0000-0000");
      expect(await failureAfter(locking, "auth_pin_failed", i)).toBe(`Could not connect to 127.0.0.1:${locking.port}: ${WRONG_PIN}`);
    }
    await startConnect(locking, "0000-0000");
    expect(await failureAfter(locking, "auth_pin_failed", 5)).toBe(
      `Could not connect to 127.0.0.1:${locking.port}: Too many wrong PINs. Try again in 60 s.`,
    );
    // Locked: even its right code is turned away, with the seconds left.
    await startConnect(locking, locking.code);
    const locked = await failureAfter(locking, "auth_brute_force_locked", 1);
    const left = /^Could not connect to 127\.0\.0\.1:\d+: Too many wrong PINs\. Try again in (\d+) s\.$/.exec(locked);
    expect(left, locked).not.toBeNull();
    expect(Number(left![1])).toBeGreaterThan(0);
    expect(Number(left![1])).toBeLessThan(60);
    expect(await bodyText(app.browser)).not.toMatch(CJK);
  });
});

// The host's person ends the session: the main window says so in its own words, with its
// screenshot kept.
describe("a session the host's person ended", () => {
  let ending!: Host;
  ownHost("connect-kick", (h) => (ending = h));

  it("is told in the window's own words, no Chinese", async () => {
    await mainWindow();
    await startConnect(ending, ending.code);
    await connectedRow(ending);
    const from = ending.child.output().length;
    ending.child.signal("SIGHUP");
    await ending.child.waitLine(/kicked/, 30_000, from);
    await mainWindow();
    await waitForText(app.browser, KICKED);
    expect(await bodyText(app.browser)).not.toMatch(CJK);
    // Read line by line: the text wraps in its card.
    await waitForScreenText(app.browser, "host-ended-session", [
      "The person at the device ended this remote",
      "Ask them before you connect again",
    ]);
  });
});
