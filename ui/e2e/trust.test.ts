// A computer hosted by the program itself, its settings window open, and our
// controller (a second copy of the program): the trusted list follows the
// controller's enrolment without the window being opened again, and revoking
// it there ends the controller's session: its remote window goes and the host
// is no longer among its connected devices. Then the host's approval prompt of
// a controller that asks to be trusted: it says so with the rights it would
// get; "Allow once" lets it in and keeps nothing (the next connect is asked
// about again), "Allow and trust" enrols it.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { waitForScreenText } from "./support/ocr";
import { appWindows, openSettingsWindow, waitForText } from "./support/page";
import { connectByAddress, openRemoteWindow, startConnect, switchToWindow, waitForTrustPrompt } from "./support/remote_window";

let host: AppSession;
let controller: AppSession;
let hosted = { port: 0, code: "" };

// How often the host's audit holds this event.
function auditEvents(event: string): number {
  const file = join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "security_audit.jsonl");
  if (!existsSync(file)) return 0;
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.includes(`"event":"${event}"`)).length;
}

const trustedRows = async () => [...(await host.browser.$$('section[aria-labelledby="trusted-title"] li.row').getElements())];

beforeAll(async () => {
  // The host first: its gateway and listener take 17581 and 17582, the controller's gateway another port.
  host = await startApp("trust-host");
  await waitForText(host.browser, "Connect to a device");
  await openSettingsWindow(host.browser);
  await waitForText(host.browser, "Trusted controllers");
  const hosting = await host.browser.$(
    '//label[contains(@class,"switch")][normalize-space(.)="Let other devices connect to this computer"]//input',
  );
  await hosting.click();
  await waitForText(host.browser, /Listening on port \d+/);
  const body = await host.browser.execute(() => document.body.innerText);
  hosted = {
    port: Number(/Listening on port (\d+)/.exec(body)![1]),
    code: await (await host.browser.$("p.code-line code")).getText(),
  };
  controller = await startApp("trust-controller");
  await waitForText(controller.browser, "Connect to a device");
});

afterAll(async () => {
  await controller?.stop();
  await host?.stop();
});

describe("the host's trusted controllers while its settings window is open", () => {
  it("lists a controller as it enrols", async () => {
    await waitForText(host.browser, "No controller is trusted.");
    await connectByAddress(controller.browser, hosted);
    await host.browser.waitUntil(async () => (await trustedRows()).length === 1, {
      timeout: 60_000,
      timeoutMsg: "the open settings window never listed the controller",
    });
    expect(await host.browser.execute(() => document.body.innerText)).not.toContain("No controller is trusted.");
  });

  it("ends the controller's session when it is revoked there", async () => {
    const b = controller.browser;
    expect((await appWindows(b)).length).toBe(2);
    const [row] = await trustedRows();
    await (await row!.$("button")).click();
    await waitForText(host.browser, "No controller is trusted.");
    // The controller is told: its remote window goes, and the host leaves its connected devices.
    await b.waitUntil(async () => (await appWindows(b)).length === 1, {
      timeout: 30_000,
      timeoutMsg: "the controller's remote window stayed after the revoke",
    });
    await switchToWindow(b, (url) => !url.includes("view="));
    await waitForText(b, "No device connected.");
    expect(await trustedRows()).toHaveLength(0);
  });
});

describe("the host's prompt of a controller that asks to be trusted", () => {
  // The prompt in the host's guard window, read as its person sees it; then `answer` clicked.
  async function answerPrompt(shot: string, answer: "Allow once" | "Allow and trust") {
    await waitForTrustPrompt(host.browser, 60_000);
    await waitForScreenText(host.browser, shot, ["wants to control this computer.", "asks to be trusted from now on"]);
    const text = await host.browser.execute(() => document.body.innerText);
    expect(text).toContain(
      "It also asks to be trusted from now on: to connect again at any time without asking, and to see the screen, " +
        "use the mouse and keyboard, run commands, copy files to and from this computer.",
    );
    // Letting it in once is a choice apart from trusting it; no plain "Allow" says which.
    for (const name of ["Deny", "Allow once", "Allow and trust"]) expect(await host.browser.$(`button=${name}`).isExisting()).toBe(true);
    expect(await host.browser.$("button=Allow").isExisting()).toBe(false);
    await (await host.browser.$(`button=${answer}`)).click();
  }
  const settingsWindow = () => switchToWindow(host.browser, (url) => url.includes("view=settings"));
  async function disconnectController() {
    const b = controller.browser;
    await switchToWindow(b, (url) => !url.includes("view="));
    const row = await b.$("li.host");
    await (await row.$("button*=Disconnect")).click();
    await row.waitForExist({ reverse: true, timeout: 30_000 });
  }

  it("lets it in once without trusting it, and trusts it when its person says so", async () => {
    await settingsWindow();
    await waitForText(host.browser, "No controller is trusted.");
    await startConnect(controller.browser, hosted, { code: false, trust: true });
    await answerPrompt("host-trust-prompt", "Allow once");
    await openRemoteWindow(controller.browser, hosted);
    expect(auditEvents("trusted_controller_enrolled")).toBe(1); // the access-code connect above
    await disconnectController();
    await settingsWindow();
    expect(await trustedRows()).toHaveLength(0);

    await startConnect(controller.browser, hosted, { code: false, trust: true });
    await answerPrompt("host-trust-prompt-again", "Allow and trust");
    await openRemoteWindow(controller.browser, hosted);
    await settingsWindow();
    await host.browser.waitUntil(async () => (await trustedRows()).length === 1, {
      timeout: 60_000,
      timeoutMsg: "the trusted list never listed the controller its person trusted",
    });
    await host.browser.waitUntil(async () => auditEvents("trusted_controller_enrolled") === 2, {
      timeout: 30_000,
      timeoutMsg: "the audit log never held the second enrolment",
    });
  }, 300_000);
});
