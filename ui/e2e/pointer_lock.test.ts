// The remote window's lock button against our real host: the program's pointer held at the
// middle of the window, grabbed (another X client cannot take it) and hidden; the button again
// lets it go; and the window closing (Disconnect) lets it go as well.
// tests/support/x11_recorder reads the pointer on the program's display.
import { spawnSync } from "node:child_process";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { button, waitForText } from "./support/page";
import { connectByAddress, switchToWindow, waitForPaintedFrame } from "./support/remote_window";
import { waitUntil } from "./support/processes";

let app: AppSession;
let host: Host;

type PointerState = { x: number; y: number; grab: string; cursor: string };

function pointerState(): PointerState | string {
  const r = spawnSync(programs.x11Recorder(), ["pointer"], {
    env: childEnv({ DISPLAY: app.display.name }),
    timeout: 10_000,
    encoding: "utf8",
  });
  const m = /^at (-?\d+) (-?\d+) grab (\w+) cursor (\w+)$/m.exec(r.stdout);
  return m ? { x: Number(m[1]), y: Number(m[2]), grab: m[3]!, cursor: m[4]! } : `(x11_recorder: ${r.stdout}${r.stderr})`;
}

async function waitForPointer(what: string, ok: (s: PointerState) => boolean) {
  let last: PointerState | string = "";
  try {
    await waitUntil(what, () => {
      last = pointerState();
      return typeof last !== "string" && ok(last);
    }, 30_000);
  } catch (e) {
    throw new Error(`${(e as Error).message}; the pointer: ${JSON.stringify(last)}`);
  }
}

const released = (s: PointerState) => s.grab === "free" && s.cursor === "shown";

beforeAll(async () => {
  host = await startHost("pointer-lock");
  app = await startApp("pointer-lock");
  await waitForText(app.browser, "Connect to a device");
  await connectByAddress(app.browser, host);
  await waitForPaintedFrame(app.browser);
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("the pointer lock", () => {
  it("holds the pointer at the window's middle, grabbed and hidden, until the button lets it go", async () => {
    const b = app.browser;
    await waitForPointer("the pointer free before the lock", released);
    // The window's inner area on the screen (the display has no window manager, so no frame).
    const inner = await b.execute(() => ({ w: window.innerWidth, h: window.innerHeight }));
    const rect = await b.getWindowRect();
    const middle = { x: rect.x + Math.round(inner.w / 2), y: rect.y + Math.round(inner.h / 2) };

    await (await button(b, "Lock pointer")).click();
    await waitForPointer("the pointer held at the middle", (s) =>
      s.grab === "held" && s.cursor === "hidden" && Math.abs(s.x - middle.x) <= 2 && Math.abs(s.y - middle.y) <= 2,
    );
    expect(await (await button(b, "Release pointer")).getAttribute("aria-pressed")).toBe("true");
    expect(await (await b.$(".screen p.status")).getText()).not.toMatch(/UNAVAILABLE|not locked/);

    await (await button(b, "Release pointer")).click();
    await waitForPointer("the pointer let go by the button", released);
    expect(await (await button(b, "Lock pointer")).getAttribute("aria-pressed")).toBe("false");
  });

  it("lets the pointer go when its window closes", async () => {
    const b = app.browser;
    await (await button(b, "Lock pointer")).click();
    await waitForPointer("the pointer held", (s) => s.grab === "held" && s.cursor === "hidden");
    await (await button(b, "Disconnect")).click();
    await waitForPointer("the pointer let go with the window", released);
    await switchToWindow(b, (url) => !url.includes("view="));
  });
});
