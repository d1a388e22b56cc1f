// The remote window of a host: connected from the main window with the
// host's access code as the PIN (the remote window opens by itself), and the
// screen's canvas once it has painted a frame.
import { expect } from "vitest";

import type { Browser } from "./app";
import type { Host } from "./host";
import { button, byLabel, waitForText } from "./page";

// Connects and leaves the session on the remote window.
export async function openRemoteWindow(b: Browser, host: Host) {
  await (await byLabel(b, "Address (host or host:port)")).setValue(`127.0.0.1:${host.port}`);
  await (await byLabel(b, "Security PIN (optional)")).setValue(host.code);
  await (await button(b, "Connect")).click();
  await b.waitUntil(async () => (await b.getWindowHandles()).length === 2, {
    timeout: 60_000,
    timeoutMsg: "no remote window opened",
  });
  // The remote window is the one whose address names the vm view.
  for (const h of await b.getWindowHandles()) {
    await b.switchToWindow(h);
    if ((await b.getUrl()).includes("view=vm")) break;
  }
  expect(await b.getUrl()).toContain("view=vm");
  await waitForText(b, "Remote screen");
}

export async function waitForPaintedFrame(b: Browser) {
  const canvas = await b.$("canvas.screen-canvas");
  await b.waitUntil(async () => Number(await canvas.getAttribute("data-frames-painted")) > 0, {
    timeout: 60_000,
    timeoutMsg: "no frame was painted",
  });
  return canvas;
}
