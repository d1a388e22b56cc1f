// The remote window across its host's end and return: the status line counts
// the pictures painted on the canvas while the host's root colour changes,
// says the session's state (not "Live") once the host is killed, and after
// the host came back on the same data directory and port, Reconnect brings
// the picture back live in the same window.
import { spawnSync } from "node:child_process";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { seriousViolations } from "./support/axe";
import { canvasColours, rgbOf } from "./support/canvas";
import { childEnv } from "./support/env";
import { startHost, type Host } from "./support/host";
import { appWindows, button, waitForText } from "./support/page";
import { waitUntil } from "./support/processes";
import { connectByAddress, statusLine } from "./support/remote_window";

const FIRST = "#2060a0";
const CHANGES = ["#c03020", "#20a040", "#a08020", "#8030b0"];
const AFTER_RECONNECT = "#30b0b0";

let app: AppSession;
let host: Host;

function setRoot(colour: string) {
  const r = spawnSync("xsetroot", ["-solid", colour], { env: childEnv({ ...host.home.env, DISPLAY: host.display.name }), timeout: 30_000 });
  expect(r.status, `xsetroot: ${r.stderr}`).toBe(0);
}

// The canvas shows `colour` at all four points (a video codec may shift a channel a little).
async function waitForCanvas(colour: string, timeoutMs = 60_000) {
  const want = rgbOf(colour);
  let seen: number[][] = [];
  await waitUntil(
    `the canvas to show ${colour}`,
    async () => {
      seen = await canvasColours(app.browser, 1280, 800);
      return seen.every((px) => px.every((v, i) => Math.abs(v - want[i]!) <= 8));
    },
    timeoutMs,
    200,
  ).catch((e) => {
    throw new Error(`${(e as Error).message}; last seen ${JSON.stringify(seen)}`);
  });
}

const windowHandle = () => app.browser.getWindowHandle();

// The pictures the window has painted, as its canvas counts them (written once a second).
const paintedCount = async () =>
  Number(await app.browser.execute(() => document.querySelector("canvas.screen-canvas")?.getAttribute("data-frames-painted") ?? "0"));

// The rate the status line shows, or null when it shows none.
const shownRate = (line: string) => {
  const m = / · ([\d.]+) fps · /.exec(line);
  return m ? Number(m[1]) : null;
};

beforeAll(async () => {
  host = await startHost("reconnect", { color: FIRST });
  app = await startApp("reconnect");
  const b = app.browser;
  await waitForText(b, "Connect to a device");
  await connectByAddress(b, host);
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("the remote window's status line and Reconnect", () => {
  let remoteWindow = "";

  it("shows the rate of the pictures it paints while the host's screen changes", async () => {
    remoteWindow = await windowHandle();
    await waitForCanvas(FIRST);
    // Each change is painted once; between changes the host sends nothing new.
    // Read 1.2 s and 2.4 s after a change was painted, the rate must still count it.
    // The page writes its count of paints in the same turn as the rate it shows, so the
    // count's change, read cheaply and often, marks when the line first counted the
    // picture; a screenshot showing the colour can come a second or more after the paint
    // on a busy machine, and reads timed from it came after the paint had left the window.
    const lines: string[] = [];
    for (const colour of CHANGES) {
      const before = await paintedCount();
      setRoot(colour);
      await waitUntil("the window to paint a new picture", async () => (await paintedCount()) > before, 60_000, 50);
      const countedAt = Date.now();
      for (const after of [1_200, 2_400]) {
        await new Promise((r) => setTimeout(r, Math.max(0, countedAt + after - Date.now())));
        lines.push(await statusLine(app.browser));
      }
      await waitForCanvas(colour);
    }
    for (const line of lines) {
      expect(line, lines.join("\n")).toMatch(/^Live · /);
      const rate = shownRate(line);
      expect(rate, `${line}\nall: ${lines.join(" | ")}`).not.toBeNull();
      expect(rate!, `${line}\nall: ${lines.join(" | ")}`).toBeGreaterThan(0);
    }
  });

  it("shows the session's state, not Live, once the host is gone", async () => {
    const b = app.browser;
    await host.kill();
    await waitForText(b, "The host is no longer connected.");
    let line = "";
    await waitUntil(
      "the status line to show the session's state",
      async () => {
        line = await statusLine(app.browser);
        return line === "Not connected";
      },
      30_000,
    ).catch((e) => {
      throw new Error(`${(e as Error).message}; the status line says "${line}"`);
    });
    // It stays so while the host is away: nothing turns it back to "Live".
    await new Promise((r) => setTimeout(r, 2_500));
    expect(await statusLine(app.browser)).toBe("Not connected");
    expect(await (await button(b, "Reconnect")).isEnabled()).toBe(true);
    expect(await seriousViolations(b)).toEqual([]);
  });

  it("connects again with Reconnect once the host is back, in the same window, and the picture is live", async () => {
    const b = app.browser;
    const paintedBefore = Number(await (await b.$("canvas.screen-canvas")).getAttribute("data-frames-painted"));
    // The host enrolled this controller at the first connect, so its bookmark keeps no PIN:
    // what admits the reconnect is the host's saved trust of this device.
    const saved = await b.executeAsync((done: (r: unknown) => void) => {
      window.__WEVI__!.invoke("list_saved_bookmarks", {}).then(done, (e) => done(String(e)));
    });
    expect(saved).toEqual([expect.objectContaining({ host_id: host.hostId, addr: `127.0.0.1:${host.port}` })]);
    expect((saved as { has_security_pin: boolean }[])[0]!.has_security_pin).toBe(false);
    await host.restart();
    const from = host.child.output().length;
    await (await button(b, "Reconnect")).click();
    // Saved trust admits this controller: no PIN is asked.
    await host.child.waitLine(/controller connected /, 60_000, from);
    setRoot(AFTER_RECONNECT);
    await waitForCanvas(AFTER_RECONNECT);
    await waitUntil("the status line to say Live with a rate", async () => {
      const line = await statusLine(app.browser);
      return /^Live · /.test(line) && (shownRate(line) ?? 0) > 0;
    }, 30_000);
    expect(await b.$(`//*[@role="alert" and contains(., "The host is no longer connected.")]`).isExisting()).toBe(false);
    // The same window, its canvas and its stream: the painted count went on from where it was.
    expect(await windowHandle()).toBe(remoteWindow);
    expect((await appWindows(b)).length).toBe(2);
    expect(Number(await (await b.$("canvas.screen-canvas")).getAttribute("data-frames-painted"))).toBeGreaterThan(paintedBefore);
  });
});
