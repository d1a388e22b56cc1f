// The remote window of a connected host: connecting from the main window by
// address with the host's access code, finding the window, and waiting for
// its canvas to paint, or to show a colour.
import { expect } from "vitest";

import type { Browser } from "./app";
import type { Host } from "./host";
import { appWindows, button, byLabel, waitForText } from "./page";
import { canvasColours } from "./canvas";

// Switches to the main window, connects with the host's access code as the PIN, the host asked
// to trust this device (so that it comes back without a PIN), and switches to the remote window
// (see `openRemoteWindow`).
export async function connectByAddress(b: Browser, host: Pick<Host, "port" | "code"> & { hostId?: string }) {
  await startConnect(b, host);
  await openRemoteWindow(b, host);
}

// Fills the main window's form for the host and clicks "Connect": with its access code unless
// `code` is false (the host's person is then asked), the trust box as `trust` says.
export async function startConnect(
  b: Browser,
  host: Pick<Host, "port" | "code">,
  { code = true, trust = true }: { code?: boolean; trust?: boolean } = {},
) {
  await switchToWindow(b, (url) => !url.includes("view="));
  await (await byLabel(b, "Address (host or host:port)")).setValue(`127.0.0.1:${host.port}`);
  const pin = await byLabel(b, "Security PIN (optional)");
  if (code) await pin.setValue(host.code);
  else await pin.clearValue();
  const box = await b.$('//label[normalize-space(.)="Ask the host to trust this device"]/input');
  if ((await box.isSelected()) !== trust) await box.click();
  await (await button(b, "Connect")).click();
}

// Switches to the host's remote window (the one whose address names the vm view and, given its
// id, the host): the one the connect opened, or, where the connect opened none (the host was
// connected before), the one the display's button of its row in "Connected devices" opens.
export async function openRemoteWindow(b: Browser, host: Pick<Host, "port"> & { hostId?: string }) {
  const ours = (url: string) => url.includes("view=vm") && (!host.hostId || url.includes(`hostId=${host.hostId}`));
  const display = () =>
    b.$(`//li[contains(., "127.0.0.1:${host.port}")]//button[starts-with(normalize-space(.), "Display 1")]`);
  await b.waitUntil(async () => (await appWindows(b, ours)).length > 0 || (await (await display()).isExisting()), {
    timeout: 60_000,
    timeoutMsg: "the connect neither opened a remote window nor listed the host's display",
  });
  if ((await appWindows(b, ours)).length === 0) {
    await (await display()).click();
    await b.waitUntil(async () => (await appWindows(b, ours)).length > 0, {
      timeout: 60_000,
      timeoutMsg: "no remote window opened",
    });
  }
  await switchToWindow(b, ours);
  await waitForText(b, "Remote screen");
}

// The remote window's status line ("Live · … · <transport>", "Not connected"), as it reads now.
export function statusLine(b: Browser): Promise<string> {
  return b.execute(() => document.querySelector("p.status")?.textContent ?? "");
}

// How many remote windows are open.
export async function remoteWindowCount(b: Browser): Promise<number> {
  return (await appWindows(b, (url) => url.includes("view=vm"))).length;
}

// Switches to the first of the program's windows whose address matches (appWindows); a window
// closing meanwhile is passed over.
export async function switchToWindow(b: Browser, matches: (url: string) => boolean) {
  const [found] = await appWindows(b, matches);
  if (!found) throw new Error("no such window");
  await b.switchToWindow(found);
}

// Each open window as its address and the start of what it shows, for a failure's message: a
// wait for windows to open or close says what the program showed instead.
export async function describeWindows(b: Browser): Promise<string> {
  const current = await b.getWindowHandle().catch(() => null);
  const lines: string[] = [];
  for (const h of await b.getWindowHandles()) {
    const seen = await b.switchToWindow(h).then(
      async () => `${await b.getUrl()}: ${(await b.execute(() => document.body.innerText)).replace(/\s+/g, " ").slice(0, 600)}`,
      (e: Error) => `(a window that could not be read: ${e.message})`,
    );
    lines.push(seen);
  }
  if (current) await b.switchToWindow(current).catch(() => {});
  return lines.join("\n") || "(no window)";
}

// The screen's canvas once it has painted a frame.
export async function waitForPaintedFrame(b: Browser) {
  const canvas = await b.$("canvas.screen-canvas");
  await b.waitUntil(async () => Number(await canvas.getAttribute("data-frames-painted")) > 0, {
    timeout: 60_000,
    timeoutMsg: "no frame was painted",
  });
  return canvas;
}

// Waits until every sampled point of the canvas shows `rgb`.
export async function waitForCanvasColour(b: Browser, rgb: number[], what: string, size = [1280, 800]) {
  await waitForCanvasColours(b, [rgb, rgb, rgb, rgb], what, size);
}

// Waits until the canvas shows colour `want[i]` at point i of `points` (fractions of the host's
// picture; by default the middles of its quarters).
export async function waitForCanvasColours(
  b: Browser,
  want: number[][],
  what: string,
  size = [1280, 800],
  points?: readonly (readonly [number, number])[],
) {
  let seen: number[][] | null = null;
  const same = (a: number[][]) => a.length === want.length && a.every((p, i) => p.every((v, c) => v === want[i]![c]));
  await b
    .waitUntil(
      async () => {
        const painted = Number(await (await b.$("canvas.screen-canvas")).getAttribute("data-frames-painted"));
        seen = painted > 0 ? await canvasColours(b, size[0]!, size[1]!, points) : null;
        return seen !== null && same(seen);
      },
      { timeout: 60_000, interval: 200 },
    )
    .catch(() => {
      expect(seen, `${what}: the canvas's colours`).toEqual(want);
    });
}

export const hex = (rgb: number[]) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");

// Shows one of the remote window's tabs ("Screen", "Terminal", "Clipboard", ...).
export async function openTab(b: Browser, name: string) {
  await (await b.$(`//button[@role="tab" and normalize-space(.)="${name}"]`)).click();
}

// Where a point of the picture (fractions of a host screen of `size`) lies on the controller's
// screen, in the remote window `b` has switched to: the canvas keeps the picture's aspect.
export async function screenPoint(b: Browser, fx: number, fy: number, size = [1280, 800]) {
  const win = await b.getWindowRect();
  const p = await b.execute(
    (fx: number, fy: number, pw: number, ph: number) => {
      const r = document.querySelector("canvas.screen-canvas")!.getBoundingClientRect();
      const scale = Math.min(r.width / pw, r.height / ph);
      const w = pw * scale;
      const h = ph * scale;
      return { x: r.left + (r.width - w) / 2 + fx * w, y: r.top + (r.height - h) / 2 + fy * h };
    },
    fx,
    fy,
    size[0]!,
    size[1]!,
  );
  return { x: Math.round(win.x + p.x), y: Math.round(win.y + p.y) };
}

// Waits until the host's guard window (`host` its browser) shows an approval prompt that
// offers trust, and leaves it switched to that window.
export async function waitForTrustPrompt(host: Browser, timeout: number) {
  await host.waitUntil(
    async () => {
      try {
        await switchToWindow(host, (url) => url.includes("view=host-guard"));
        return host.$("button=Allow and trust").isExisting();
      } catch {
        return false;
      }
    },
    { timeout, timeoutMsg: "no approval prompt in the host's guard window" },
  );
}
