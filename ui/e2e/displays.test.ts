// The host's displays from the remote window's screen panel, against our real
// host: a resolution chosen there changes the host's X screen, a virtual
// display added there appears beside it as a RandR monitor and goes again when
// removed; each change is read on the host's X server with xdpyinfo and xrandr.
import { spawnSync } from "node:child_process";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv } from "./support/env";
import { startHost, type Host } from "./support/host";
import { button, waitForText } from "./support/page";
import { connectByAddress, waitForPaintedFrame } from "./support/remote_window";
import { waitUntil } from "./support/processes";

let app: AppSession;
let host: Host;

// What an X client on the host's screen prints.
function onHostScreen(program: string, args: string[]): string {
  const r = spawnSync(program, args, { env: childEnv({ DISPLAY: host.display.name }), timeout: 30_000, encoding: "utf8" });
  return r.status === 0 ? r.stdout : `(${program}: ${r.stderr})`;
}
const screenSize = () => onHostScreen("xdpyinfo", []).match(/dimensions:\s+(\d+x\d+) pixels/)?.[1] ?? "none";
// "<name> <width>x<height>+<x>+<y>" for each monitor xrandr lists, sorted.
const monitors = () =>
  [...onHostScreen("xrandr", ["--listmonitors"]).matchAll(/^\s*\d+: [+*]*(\S+) (\d+)\/\d+x(\d+)\/\d+\+(\d+)\+(\d+)/gm)]
    .map((m) => `${m[1]} ${m[2]}x${m[3]}+${m[4]}+${m[5]}`)
    .sort();

async function chooseIn(label: string, optionText: string) {
  const b = app.browser;
  const select = await b.$(`//label[starts-with(normalize-space(.), "${label}")]//select`);
  await b.waitUntil(async () => (await select.isEnabled()) && (await select.$(`option=${optionText}`).isExisting()), {
    timeout: 30_000,
    timeoutMsg: `"${label}" never offered ${optionText}`,
  });
  await select.selectByVisibleText(optionText);
}

beforeAll(async () => {
  host = await startHost("displays", { screen: "1920x1080x24" });
  app = await startApp("displays");
  await waitForText(app.browser, "Connect to a device");
  await connectByAddress(app.browser, host);
  await waitForPaintedFrame(app.browser);
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("the host's displays in the screen panel", () => {
  it("switches the host's resolution and shows the new picture size", async () => {
    expect(screenSize()).toBe("1920x1080");
    await chooseIn("Resolution", "1024 × 768");
    await waitForText(app.browser, "The host's display is now 1024x768.");
    expect(screenSize()).toBe("1024x768");
    const canvas = await app.browser.$("canvas.screen-canvas");
    let seen = "";
    await app.browser.waitUntil(
      async () => {
        const size = await canvas.getAttribute("data-frame-size");
        seen = `${size}, ${await canvas.getAttribute("data-frames-received")} frames received`;
        return size === "1024x768";
      },
      { timeout: 30_000, timeoutMsg: "the picture never came at the new size" },
    ).catch((e: Error) => {
      throw new Error(`${e.message} (the canvas last showed ${seen})`);
    });
  });

  it("adds a virtual display beside the screen and removes it", async () => {
    expect(monitors()).toEqual(["screen 1024x768+0+0"]);
    await chooseIn("Virtual display size", "800 × 600");
    await (await button(app.browser, "Add virtual display")).click();
    await waitForText(app.browser, /Added Display 2 · VIRTUAL-WEVI-1/);
    await waitUntil("the monitor on the host's X server", () => monitors().length === 2, 30_000);
    expect(monitors()).toEqual(["VIRTUAL-WEVI-1 800x600+1024+0", "screen 1024x768+0+0"]);
    expect(screenSize()).toBe("1824x768");

    await (await button(app.browser, "Remove Display 2 · VIRTUAL-WEVI-1 (Virtual)")).click();
    await waitForText(app.browser, /Removed Display 2 · VIRTUAL-WEVI-1/);
    expect(monitors()).toEqual(["screen 1024x768+0+0"]);
    expect(screenSize()).toBe("1024x768");
  });

  it("says why when the host's screen has no room for a virtual display", async () => {
    await chooseIn("Resolution", "1920 × 1080 (original)");
    await waitForText(app.browser, "The host's display is now 1920x1080.");
    await chooseIn("Virtual display size", "1280 × 720");
    await (await button(app.browser, "Add virtual display")).click();
    await waitForText(app.browser, /VIRTUAL_DISPLAY_NO_ROOM: the X screen can grow to at most 1920x1080/);
    expect(monitors()).toEqual(["screen 1920x1080+0+0"]);
  });
});
