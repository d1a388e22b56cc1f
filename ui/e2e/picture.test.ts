// The host's picture after an agent's disconnect: the window's session ended
// through the program's command line (the gateway of the running window, as
// an agent would), the host gives its desktop back and stops its capture;
// connecting again (Reconnect in the same window, or a new window from the
// main one) must show the screen as it is, and so must a snapshot taken
// through the command line.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { decodePng } from "./support/png";
import { connectByAddress, hex, waitForCanvasColour } from "./support/remote_window";
import { button, waitForText } from "./support/page";

let app: AppSession;
let host: Host;

function setHostColour(rgb: number[]) {
  const r = spawnSync("xsetroot", ["-solid", hex(rgb)], {
    env: childEnv({ ...host.home.env, DISPLAY: host.display.name }),
    timeout: 10_000,
  });
  expect(r.status, `xsetroot: ${r.stderr}`).toBe(0);
}

// The program's command line in the window's data directory.
function cli(...words: string[]) {
  const r = spawnSync(programs.program(), words, {
    env: childEnv(app.home.env),
    timeout: 60_000,
    encoding: "utf8",
  });
  expect(r.status, `${words.join(" ")}: ${r.stdout}${r.stderr}`).toBe(0);
  return r.stdout;
}

beforeAll(async () => {
  // Agents may look at the host's screen (the snapshot at the end).
  host = await startHost("picture", {
    color: "#2060a0",
    settings: { mcp_allowed: true, mcp_allow_screen_capture: true },
  });
  app = await startApp("picture");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("the host's picture", () => {
  it("follows the screen after the command line disconnected the window's session", async () => {
    const b = app.browser;
    await connectByAddress(b, host);
    await waitForCanvasColour(b, [0x20, 0x60, 0xa0], "first picture");
    // Changes watched, so that the capture's count is well ahead of a fresh run's.
    for (let i = 1; i <= 10; i++) {
      const rgb = [20 * i, 200 - 15 * i, 60];
      setHostColour(rgb);
      await waitForCanvasColour(b, rgb, `change ${i}`);
    }
    const from = host.child.output().length;
    cli("remote", "disconnect", host.hostId);
    await host.child.waitLine(/controller disconnected /, 30_000, from);
    // The window tells that its session is gone rather than calling the last picture live.
    await waitForText(b, "Not connected", 30_000);

    const now = [250, 200, 0];
    setHostColour(now);
    await (await button(b, "Reconnect")).click();
    await waitForCanvasColour(b, now, "after Reconnect in the same window");
    // Once more, the window closed and a new one opened by connecting again from the main window.
    const from2 = host.child.output().length;
    cli("remote", "disconnect", host.hostId);
    await host.child.waitLine(/controller disconnected /, 30_000, from2);
    await b.closeWindow();
    const later = [0, 130, 240];
    setHostColour(later);
    await connectByAddress(b, host);
    await waitForCanvasColour(b, later, "after connecting again");

    const png = join(app.home.dir, "snap.png");
    cli("remote", "snap", "--host", host.hostId, "-o", png);
    const shot = decodePng(readFileSync(png));
    expect(shot.pixel(shot.width / 4, shot.height / 4)).toEqual(later);
  });
});
