// The host's picture after an agent's disconnect: the window's session ended
// through the program's command line (the gateway of the running window, as
// an agent would), the host gives its desktop back and stops its capture;
// connecting again (Reconnect in the same window, or a new window from the
// main one) must show the screen as it is, and so must a snapshot taken
// through the command line.
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { decodePng } from "./support/png";
import { connectByAddress, hex, waitForCanvasColour, waitForCanvasColours } from "./support/remote_window";
import { appWindows, button, closeWindowOnto, waitForText } from "./support/page";

let app: AppSession;
let host: Host;

function setHostColour(rgb: number[]) {
  const r = spawnSync("xsetroot", ["-solid", hex(rgb)], {
    env: childEnv({ ...host.home.env, DISPLAY: host.display.name }),
    timeout: 30_000,
  });
  expect(r.status, `xsetroot: ${r.stderr}`).toBe(0);
}

// An X bitmap of width x height with one square set: the root window tiled with it shows the
// square in the foreground colour and the rest in the background colour.
function squareBitmap(width: number, height: number, sq: { x: number; y: number; side: number }): string {
  const bytes: string[] = [];
  for (let y = 0; y < height; y++)
    for (let byte = 0; byte < width / 8; byte++) {
      let v = 0;
      for (let bit = 0; bit < 8; bit++) {
        const x = byte * 8 + bit;
        if (x >= sq.x && x < sq.x + sq.side && y >= sq.y && y < sq.y + sq.side) v |= 1 << bit;
      }
      bytes.push(`0x${v.toString(16).padStart(2, "0")}`);
    }
  const rows: string[] = [];
  for (let i = 0; i < bytes.length; i += 16) rows.push(`  ${bytes.slice(i, i + 16).join(", ")}`);
  // Xlib reads the head line by line, so the values start on a line of their own.
  return `#define sq_width ${width}\n#define sq_height ${height}\nstatic char sq_bits[] = {\n${rows.join(",\n")}};\n`;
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
    const [main] = await appWindows(b, (url) => !url.includes("view="));
    await closeWindowOnto(b, main!);
    const later = [0, 130, 240];
    setHostColour(later);
    await connectByAddress(b, host);
    await waitForCanvasColour(b, later, "after connecting again");

    // A small change (a square) reaches the canvas as the part that changed, laid over the
    // picture it had: the square where it is, the rest as it was.
    const square = join(app.home.dir, "square.xbm");
    writeFileSync(square, squareBitmap(1280, 800, { x: 160, y: 140, side: 120 }));
    const shown = spawnSync("xsetroot", ["-bitmap", square, "-fg", "#ff2000", "-bg", hex(later)], {
      env: childEnv({ ...host.home.env, DISPLAY: host.display.name }),
      timeout: 30_000,
    });
    expect(shown.status, `xsetroot: ${shown.stderr}`).toBe(0);
    await waitForCanvasColours(b, [[0xff, 0x20, 0], later, later, later], "a square drawn", [1280, 800], [
      [220 / 1280, 200 / 800],
      [0.25, 0.25],
      [0.75, 0.25],
      [0.25, 0.75],
    ]);

    const png = join(app.home.dir, "snap.png");
    cli("remote", "snap", "--host", host.hostId, "-o", png);
    const shot = decodePng(readFileSync(png));
    expect(shot.pixel(shot.width / 4, shot.height / 4)).toEqual(later);
  });
});
