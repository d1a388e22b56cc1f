// The remote window follows its host: its session ended and a new one made
// by the program's command line through the window's gateway (`remote
// disconnect`, then `remote connect`, as an agent does with wevi_disconnect
// and wevi_connect), the open window says "Not connected" while no session
// carries its picture and input, and then takes the new
// session: the host's screen as it is now on its canvas, and a click through
// the picture reaching the host's window (tests/support/x11_recorder, run
// only while a click is checked: its window covers the host's screen, whose
// colour the picture checks read).
import { spawnSync } from "node:child_process";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { readWindow } from "./support/ocr";
import { button, waitForText } from "./support/page";
import { Child, waitUntil } from "./support/processes";
import { connectByAddress, hex, screenPoint, statusLine, waitForCanvasColour } from "./support/remote_window";

let app: AppSession;
let host: Host;

function setHostColour(rgb: number[]) {
  const r = spawnSync("xsetroot", ["-solid", hex(rgb)], {
    env: childEnv({ ...host.home.env, DISPLAY: host.display.name }),
    timeout: 30_000,
  });
  expect(r.status, `xsetroot: ${r.stderr}`).toBe(0);
}

// The program's command line in the window's data directory: its gateway carries the command.
function cli(...words: string[]) {
  const r = spawnSync(programs.program(), words, { env: childEnv(app.home.env), timeout: 60_000, encoding: "utf8" });
  expect(r.status, `${words.join(" ")}: ${r.stdout}${r.stderr}`).toBe(0);
  return r.stdout;
}

// `remote connect` from the command line; the host's person allows it when the host asks.
async function cliConnect() {
  const from = host.child.output().length;
  const connecting = new Child("remote connect", programs.program(), ["remote", "connect", `127.0.0.1:${host.port}`], {
    env: childEnv(app.home.env),
  });
  const asked = host.child.waitLine(/approval requested (\S+)/, 60_000, from).then(
    (m) => m,
    () => null,
  );
  const connected = connecting.waitLine(/^Connected to .* \((\S+)\)/, 60_000);
  const first = await Promise.race([asked, connected]);
  if (first && first[0].startsWith("approval")) {
    host.child.signal("SIGUSR1");
    await host.child.waitLine(new RegExp(`approval approved ${first[1]}`), 30_000, from);
  }
  expect((await connected)[1]).toBe(host.hostId);
  await connecting.stop();
}

// A click on the picture's middle, given on the controller's display, reaches the host's window.
async function clickReachesHost(what: string) {
  const recorder = new Child("x11_recorder", programs.x11Recorder(), [], { env: childEnv({ DISPLAY: host.display.name }) });
  try {
    await recorder.waitLine(/^ready$/, 30_000);
    const at = await screenPoint(app.browser, 0.5, 0.5);
    const from = recorder.output().length;
    // Again until it arrives: the window's picture shows the host's new window a moment after it maps.
    await waitUntil(
      `${what}: the click on the host's window`,
      () => {
        const r = spawnSync("xdotool", ["mousemove", String(at.x), String(at.y), "click", "1"], {
          env: childEnv({ DISPLAY: app.display.name }),
          timeout: 30_000,
        });
        expect(r.status, `xdotool: ${r.stderr}`).toBe(0);
        return recorder.output().slice(from).includes("button 1");
      },
      30_000,
      1_000,
    );
  } finally {
    await recorder.stop();
  }
}

beforeAll(async () => {
  host = await startHost("follow", { color: "#2060a0", settings: { mcp_allowed: true } });
  app = await startApp("follow");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("the remote window and a new session of its host", () => {
  it("says Not connected while it has none, and takes the one the command line made", async () => {
    const b = app.browser;
    await connectByAddress(b, host);
    await waitForCanvasColour(b, [0x20, 0x60, 0xa0], "first picture");
    await clickReachesHost("the first session");

    for (let round = 1; round <= 2; round++) {
      const from = host.child.output().length;
      cli("remote", "disconnect", host.hostId);
      await host.child.waitLine(/controller disconnected /, 30_000, from);
      await waitForText(b, "Not connected", 30_000);
      await button(b, "Reconnect");
      if (round === 1) console.log(`screenshot, no session: ${(await readWindow(b, "follow-not-connected")).file}`);

      await cliConnect();
      const now = [40 * round, 180, 250 - 60 * round];
      setHostColour(now);
      await waitForCanvasColour(b, now, `round ${round}: the host's screen in the same window`);
      await waitUntil(`round ${round}: "Live" on the status line`, async () => /^Live/.test(await statusLine(b)), 30_000);
      expect(await b.$(`//div[@role="alert" and contains(., "no longer connected")]`).isExisting()).toBe(false);
      await clickReachesHost(`round ${round}: the new session`);
      if (round === 1) console.log(`screenshot, followed: ${(await readWindow(b, "follow-live")).file}`);
    }
  }, 300_000);
});
