// A computer hosted by the program itself, its settings window open, and our
// controller (a second copy of the program): the trusted list follows the
// controller's enrolment without the window being opened again, and revoking
// it there ends the controller's session: its remote window goes and the host
// is no longer among its connected devices.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { openSettingsWindow, waitForText } from "./support/page";
import { connectByAddress, switchToWindow } from "./support/remote_window";

let host: AppSession;
let controller: AppSession;
let hosted = { port: 0, code: "" };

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
    expect((await b.getWindowHandles()).length).toBe(2);
    const [row] = await trustedRows();
    await (await row!.$("button")).click();
    await waitForText(host.browser, "No controller is trusted.");
    // The controller is told: its remote window goes, and the host leaves its connected devices.
    await b.waitUntil(async () => (await b.getWindowHandles()).length === 1, {
      timeout: 30_000,
      timeoutMsg: "the controller's remote window stayed after the revoke",
    });
    await switchToWindow(b, (url) => !url.includes("view="));
    await waitForText(b, "No device connected.");
    expect(await trustedRows()).toHaveLength(0);
  });
});
