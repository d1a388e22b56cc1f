// Closing the main window (as Alt+F4 or the window's close button asks it
// to close) on a desktop without a tray quits the program; while a session
// with another computer is live it asks first: Cancel keeps the program and
// the session, "Quit and end 1 session" ends the session and then quits.
import { readFileSync } from "node:fs";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { processesWithEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { readWindow } from "./support/ocr";
import { button, invoke, waitForText } from "./support/page";
import { waitUntil } from "./support/processes";
import { connectByAddress, switchToWindow, waitForPaintedFrame } from "./support/remote_window";

let app: AppSession;
let host: Host;

// The program the driver started for this test (not the crash watchdog the program starts).
const program = () =>
  processesWithEnv(`WEVI_ZIVARA_DATA_DIR=${app.home.env.WEVI_ZIVARA_DATA_DIR}`).filter((pid) => {
    try {
      const parent = Number(readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[1]);
      return parent === app.driver.proc.pid && readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === programs.app();
    } catch {
      return false;
    }
  });

// The main window asked to close, as the window manager asks it.
const closeMain = () => invoke(app.browser, "plugin:window|close", { label: "main" });

beforeAll(async () => {
  host = await startHost("quit");
  app = await startApp("quit");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("closing the main window while a session is live", () => {
  it("asks first: Cancel keeps everything, Quit ends the session and the program", async () => {
    const b = app.browser;
    await connectByAddress(b, host);
    await waitForPaintedFrame(b);
    await switchToWindow(b, (url) => !url.includes("view="));
    expect(program()).toHaveLength(1);
    const from = host.child.output().length;

    await closeMain();
    await waitForText(b, "A session with another computer is live. Quitting ends it.");
    console.log(`screenshot, asked before quitting: ${(await readWindow(b, "quit-asked")).file}`);
    await (await button(b, "Cancel")).click();
    await b.waitUntil(async () => !(await b.$('[role="alertdialog"]').isExisting()), { timeout: 30_000 });
    expect(program()).toHaveLength(1);
    expect(host.child.output().slice(from)).not.toMatch(/controller disconnected /);

    await closeMain();
    await button(b, "Quit and end 1 session");
    // Clicked from the page: the program ends while a driver's click would still wait for its answer.
    await b.execute(() => {
      const quit = [...document.querySelectorAll("button")].find((e) => e.textContent === "Quit and end 1 session")!;
      setTimeout(() => quit.click(), 300);
    });
    await host.child.waitLine(/controller disconnected /, 30_000, from);
    await waitUntil("the program to end", () => program().length === 0, 30_000);
  });
});
