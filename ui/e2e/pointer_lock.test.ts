// The remote window's lock button against our real host: the program's pointer held at the
// middle of the window, grabbed (another X client cannot take it), hidden and kept inside the
// window (a move aimed outside ends on its edge); the button again lets it go; and the window
// losing the focus or closing (Disconnect) lets it go as well.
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
    timeout: 30_000,
    encoding: "utf8",
  });
  const m = /^at (-?\d+) (-?\d+) grab (\w+) cursor (\w+)$/m.exec(r.stdout);
  return m
    ? { x: Number(m[1]), y: Number(m[2]), grab: m[3]!, cursor: m[4]! }
    : `(x11_recorder: ${r.stdout}${r.stderr})`;
}

async function waitForPointer(what: string, ok: (s: PointerState) => boolean) {
  let last: PointerState | string = "";
  try {
    await waitUntil(
      what,
      () => {
        last = pointerState();
        return typeof last !== "string" && ok(last);
      },
      30_000,
    );
  } catch (e) {
    throw new Error(`${(e as Error).message}; the pointer: ${JSON.stringify(last)}`);
  }
}

// An xdotool command on the program's display; its output, trimmed.
function xdotool(...args: string[]): string {
  const r = spawnSync("xdotool", args, {
    env: childEnv({ DISPLAY: app.display.name }),
    timeout: 30_000,
    encoding: "utf8",
  });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")} failed (${r.status}): ${r.stderr}`);
  return r.stdout.trim();
}

// A pointer move on the program's display, as another program or the user's mouse would make it.
function moveOnTheProgramsDisplay(to: { x: number; y: number }) {
  xdotool("mousemove", String(to.x), String(to.y));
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
    await waitForPointer(
      "the pointer held at the middle",
      (s) =>
        s.grab === "held" && s.cursor === "hidden" && Math.abs(s.x - middle.x) <= 2 && Math.abs(s.y - middle.y) <= 2,
    );
    expect(await (await button(b, "Release pointer")).getAttribute("aria-pressed")).toBe("true");
    expect(await (await b.$(".screen p.status")).getText()).not.toMatch(/UNAVAILABLE|not locked/);

    await (await button(b, "Release pointer")).click();
    await waitForPointer("the pointer let go by the button", released);
    expect(await (await button(b, "Lock pointer")).getAttribute("aria-pressed")).toBe("false");
  });

  it("keeps the locked pointer inside the window, and lets it leave once released", async () => {
    const b = app.browser;
    const view = await b.execute(() => ({
      w: window.innerWidth,
      h: window.innerHeight,
      screenW: window.screen.width,
      screenH: window.screen.height,
    }));
    const rect = await b.getWindowRect();
    const [left, top, right, bottom] = [rect.x, rect.y, rect.x + view.w - 1, rect.y + view.h - 1];
    const middle = { x: rect.x + Math.round(view.w / 2), y: rect.y + Math.round(view.h / 2) };
    // Moves aimed just past each side of the window that has screen beyond it.
    const aims = [
      { x: left - 20, y: middle.y },
      { x: right + 20, y: middle.y },
      { x: middle.x, y: top - 20 },
      { x: middle.x, y: bottom + 20 },
    ].filter((p) => p.x >= 0 && p.y >= 0 && p.x < view.screenW && p.y < view.screenH);
    expect(aims.length, `the window ${JSON.stringify({ rect, view })} leaves no screen beside it`).toBeGreaterThan(0);
    const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);
    const near = (s: PointerState, p: { x: number; y: number }) => Math.abs(s.x - p.x) <= 2 && Math.abs(s.y - p.y) <= 2;
    const inside = (s: PointerState) => s.x >= left && s.x <= right && s.y >= top && s.y <= bottom;

    await (await button(b, "Lock pointer")).click();
    await waitForPointer("the pointer held at the middle", (s) => s.grab === "held" && near(s, middle));
    for (const aim of aims) {
      moveOnTheProgramsDisplay(aim);
      const edge = { x: clamp(aim.x, left, right), y: clamp(aim.y, top, bottom) };
      await waitForPointer(
        `the pointer aimed at ${aim.x},${aim.y} held hidden on the window's edge`,
        (s) => s.grab === "held" && s.cursor === "hidden" && inside(s) && near(s, edge),
      );
    }

    await (await button(b, "Release pointer")).click();
    await waitForPointer("the pointer let go by the button", released);
    for (const aim of aims) {
      moveOnTheProgramsDisplay(aim);
      await waitForPointer(`the released pointer at its aim ${aim.x},${aim.y}`, (s) => s.x === aim.x && s.y === aim.y);
    }
    // Back over the window: with no window manager the focus follows the pointer, and the next
    // lock would lose it to the window the pointer is over.
    moveOnTheProgramsDisplay(middle);
    await waitForPointer("the pointer back at the middle", (s) => near(s, middle));
  });

  it("lets the pointer go when its window loses the focus, and the button says so", async () => {
    const b = app.browser;
    await (await button(b, "Lock pointer")).click();
    await waitForPointer("the pointer held", (s) => s.grab === "held" && s.cursor === "hidden");
    // The display has no window manager: the focus follows the pointer until it is given to a window.
    const main = xdotool("search", "--onlyvisible", "--name", "^Wevi Zivara$");
    const mine = xdotool("search", "--onlyvisible", "--name", ".")
      .split("\n")
      .find((id) => id !== main);
    expect(mine, "the remote window").toBeTruthy();
    expect(main, "the main window").not.toBe("");
    xdotool("windowfocus", "--sync", main);
    await waitForPointer("the pointer let go with the focus", released);
    const lock = await b.$('//button[normalize-space(.)="Lock pointer"]');
    await lock.waitForExist({ timeout: 30_000, timeoutMsg: "the button still says the pointer is held" });
    expect(await lock.getAttribute("aria-pressed")).toBe("false");
    xdotool("windowfocus", "--sync", mine!);
  });

  it("lets the pointer go when its window closes", async () => {
    const b = app.browser;
    await (await button(b, "Lock pointer")).click();
    await waitForPointer("the pointer held", (s) => s.grab === "held" && s.cursor === "hidden");
    // The click closes the window it is made in, which may be gone before the click is answered.
    await (await button(b, "Disconnect")).click().catch((e: Error) => {
      if (!/no such window/.test(e.message)) throw e;
    });
    await waitForPointer("the pointer let go with the window", released);
    await switchToWindow(b, (url) => !url.includes("view="));
  });
});
