// The program hosting this computer on a desktop without a tray, and what
// its own windows tell the person at it: wrong PINs from a controller (a
// second copy of the program) lock new pairings from that address, and the
// host's main window says how many, from where and until when; Settings says
// there is no tray; closing the main window while hosting asks whether to
// keep hosting with the window hidden (starting the program again brings it
// back) or to stop hosting and quit.
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { waitForScreenText } from "./support/ocr";
import { decodePng } from "./support/png";
import { waitUntil } from "./support/processes";
import { appWindows, bodyText, button, byLabel, closeWindowOnto, openSettingsWindow, waitForText } from "./support/page";
import { switchToWindow } from "./support/remote_window";

let host: AppSession;
let controller: AppSession;
let port = 0;
let settingsText = "";
let code = "";

beforeAll(async () => {
  // The host first: its gateway and listener take 17581 and 17582, the controller's gateway another port.
  // A screen no taller than the main window: the banner, kept off its buttons, sits over its bottom.
  host = await startApp("hostwin-host", { size: "1280x800x24" });
  await waitForText(host.browser, "Connect to a device");
  await openSettingsWindow(host.browser);
  const hosting = await host.browser.$(
    '//label[contains(@class,"switch")][normalize-space(.)="Let other devices connect to this computer"]//input',
  );
  await hosting.click();
  await waitForText(host.browser, /Listening on port \d+/);
  port = Number(/Listening on port (\d+)/.exec(await bodyText(host.browser))![1]);
  settingsText = await bodyText(host.browser);
  code = await (await host.browser.$("p.code-line code")).getText();
  const [hostMain] = await appWindows(host.browser, (url) => !url.includes("view="));
  await closeWindowOnto(host.browser, hostMain!);
  controller = await startApp("hostwin-controller");
  await waitForText(controller.browser, "Connect to a device");
});

afterAll(async () => {
  await controller?.stop();
  await host?.stop();
});

// How often the host's audit holds a wrong PIN.
function wrongPins(): number {
  const file = join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "security_audit.jsonl");
  if (!existsSync(file)) return 0;
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.includes('"event":"auth_pin_failed"')).length;
}

// The controller's failure line once the host counted this wrong PIN and the form takes a connect again.
async function connectWithWrongPin(): Promise<string> {
  const b = controller.browser;
  const before = wrongPins();
  await (await byLabel(b, "Address (host or host:port)")).setValue(`127.0.0.1:${port}`);
  await (await byLabel(b, "Security PIN (optional)")).setValue("0000-0000");
  await (await button(b, "Connect")).click();
  await waitUntil("the host to count the wrong PIN", () => wrongPins() > before, 60_000);
  await (await button(b, "Connect")).waitForEnabled({ timeout: 60_000 });
  const alert = await b.$('.connect-status [role="alert"]');
  await alert.waitForExist({ timeout: 30_000 });
  return alert.getText();
}

describe("the host's main window", () => {
  it("says when wrong PINs locked new pairings: how many, from where, until when", async () => {
    expect(await bodyText(host.browser)).not.toContain("new pairings locked");
    let last = "";
    for (let i = 1; i <= 5; i++) last = await connectWithWrongPin();
    expect(last).toContain("Too many wrong PINs. Try again in 60 s.");
    const notice = await host.browser.$('section[aria-labelledby="pin-lock-title"]');
    await notice.waitForExist({ timeout: 30_000, timeoutMsg: "the host's window never showed the lock" });
    const text = await notice.getText();
    expect(text).toContain("Wrong PINs: new pairings locked");
    const line = /5 wrong PINs or access codes from 127\.0\.0\.1: new devices from there cannot pair until (.+) \((\d+) s\)\./.exec(
      text,
    );
    expect(line, text).not.toBeNull();
    expect(Number(line![2])).toBeGreaterThan(0);
    expect(Number(line![2])).toBeLessThanOrEqual(60);
    // What the person sees on the host's screen.
    await waitForScreenText(host.display.name, "host-pin-lock", ["new pairings locked", "from 127.0.0.1"]);
  });
});

// The visible X windows of the host's display with this title.
function shownWindows(title: string): string[] {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", title], {
    env: { ...process.env, DISPLAY: host.display.name },
    encoding: "utf8",
  });
  return r.stdout.split("\n").filter((l) => l.trim() !== "");
}
const mainWindows = () => shownWindows("^Wevi Zivara$");
// The banner, by its title in the English window ("Wevi 远程安全提示" in the Chinese one).
const bannerWindows = () => shownWindows("^Wevi Zivara · Remote security notice$");

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Where the X server has a window (xdotool: "Position: x,y", "Geometry: wxh").
function xGeometry(id: string): Box {
  const out = spawnSync("xdotool", ["getwindowgeometry", id], {
    env: { ...process.env, DISPLAY: host.display.name },
    encoding: "utf8",
  }).stdout;
  const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(out)!;
  const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(out)!;
  return { x: Number(x), y: Number(y), width: Number(w), height: Number(h) };
}

// The share of a screen area's pixels that are light grey (GTK's empty window), read from a
// screenshot of the whole display.
function screen() {
  const png = spawnSync("import", ["-display", host.display.name, "-window", "root", "-depth", "8", "PNG24:-"], {
    maxBuffer: 64 * 1024 * 1024,
  }).stdout;
  return decodePng(png);
}

function lightShare(area: Box): number {
  const image = screen();
  let light = 0;
  for (let y = area.y; y < area.y + area.height; y++)
    for (let x = area.x; x < area.x + area.width; x++) if (image.pixel(x, y).every((v) => v >= 235)) light++;
  return light / (area.width * area.height);
}

// The share of an area's pixels that differ between two screenshots.
function changedShare(a: ReturnType<typeof screen>, b: ReturnType<typeof screen>, area: Box): number {
  let changed = 0;
  for (let y = area.y; y < area.y + area.height; y++)
    for (let x = area.x; x < area.x + area.width; x++) {
      const [p, q] = [a.pixel(x, y), b.pixel(x, y)];
      if (p.some((v, i) => Math.abs(v - q[i]!) > 24)) changed++;
    }
  return changed / (area.width * area.height);
}

const overlaps = (a: Box, b: Box) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// The window manager's close (WM_DELETE_WINDOW), as a window's close button sends it.
function askToClose(id: string) {
  const script = [
    "import sys",
    "from Xlib import display, X, protocol",
    "d = display.Display()",
    "w = d.create_resource_object('window', int(sys.argv[1]))",
    "ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'),",
    "    data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))",
    "w.send_event(ev)",
    "d.sync()",
  ].join("\n");
  const r = spawnSync("/usr/bin/python3", ["-c", script, id], { env: { ...process.env, DISPLAY: host.display.name } });
  expect(r.status, r.stderr?.toString()).toBe(0);
}

function accepts(p: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = connect(p, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

// Clicks the dialog's button from inside the page, after the driver's call returned: a click
// that hides the window or ends the program never answers the driver.
async function clickLater(name: string) {
  await host.browser.execute((n: string) => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent?.trim() === n);
    if (!b) throw new Error(`no button ${n}`);
    setTimeout(() => b.click(), 100);
  }, name);
}

async function closeAndExpectTheQuestion(): Promise<void> {
  const [id] = mainWindows();
  expect(id, "the host's main window is not shown").toBeDefined();
  askToClose(id!);
  const dialog = await host.browser.$('[role="dialog"]');
  await dialog.waitForExist({ timeout: 30_000, timeoutMsg: "closing the hosting window asked nothing" });
  const text = await dialog.getText();
  expect(text).toContain("This computer is being hosted");
  expect(text).toContain("This desktop shows no tray icon");
}

describe("while a controller is connected", () => {
  it("the banner keeps off the main window's buttons, and its buttons say what they do", async () => {
    // 127.0.0.1 is locked by the wrong PINs above; the controller comes over IPv6 with the right code.
    const b = controller.browser;
    const before = screen();
    await (await byLabel(b, "Address (host or host:port)")).setValue(`[::1]:${port}`);
    await (await byLabel(b, "Security PIN (optional)")).setValue(code);
    await (await button(b, "Connect")).click();
    await waitUntil("the host's banner to show", () => bannerWindows().length === 1, 60_000);
    const [main] = mainWindows();
    const mainAt = xGeometry(main!);
    await waitUntil(
      "the banner to keep off the main window's buttons",
      async () => {
        const banner = xGeometry(bannerWindows()[0]!);
        for (const name of ["Account", "News", "Feedback", "Settings"]) {
          const el = await button(host.browser, name);
          const [at, size] = [await el.getLocation(), await el.getSize()];
          const onScreen = { x: mainAt.x + at.x, y: mainAt.y + at.y, width: size.width, height: size.height };
          if (overlaps(banner, onScreen)) return false;
        }
        return true;
      },
      60_000,
    );
    // No empty box left where the banner was made: the main window's dark header shows there
    // (once the main window has repainted beside the banner).
    await waitUntil("the main window's header where the banner was made", () => lightShare({ x: 0, y: 0, width: 476, height: 58 }) < 0.2, 30_000);
    // What the person sees: the main window's buttons on the screen beside the banner.
    await waitForScreenText(host.display.name, "host-banner", ["Account", "News", "Feedback", "Settings"]);
    // The banner's own buttons, as its page names them (OCR misreads its small framed ones).
    await switchToWindow(host.browser, (url) => url.includes("view=host-guard"));
    // The banner is on the screen before its page has drawn its buttons.
    let names: string[] = [];
    await waitUntil(
      "the banner's page to draw its buttons",
      async () => {
        names = await host.browser.execute(() =>
          [...document.querySelectorAll("button")].map((x) => `${x.textContent?.trim()}|${x.title}`),
        );
        return names.length === 3;
      },
      30_000,
    );
    await switchToWindow(host.browser, (url) => !url.includes("view="));
    expect(names.map((n) => n.split("|")[0])).toEqual(["Disconnect", "Stop hosting", "Collapse"]);
    for (const n of names) expect(n.split("|")[1], n).not.toBe("");

    // The controller leaves: the banner goes, and the main window shows again where it was.
    const [id] = bannerWindows();
    const banner = xGeometry(id!);
    await switchToWindow(b, (url) => !url.includes("view="));
    await (await (await b.$(`li.host`)).$("button*=Disconnect")).click();
    await waitUntil("the banner to go", () => bannerWindows().length === 0, 30_000);
    const right = Math.min(banner.x + banner.width, mainAt.x + mainAt.width);
    const bottom = Math.min(banner.y + banner.height, mainAt.y + mainAt.height);
    const under = { x: banner.x, y: banner.y, width: right - banner.x, height: bottom - banner.y };
    expect(under.width > 0 && under.height > 0, "the banner was not over the main window").toBe(true);
    await waitUntil("the main window to repaint where the banner was", () => changedShare(before, screen(), under) < 0.05, 60_000);
  });
});

describe("without a tray", () => {
  it("Settings says there is none instead of offering close-to-tray", () => {
    expect(settingsText).toContain("This desktop shows no tray icon.");
    expect(settingsText).not.toContain("Closing the window keeps it running in the tray");
  });

  it("closing the main window while hosting asks; kept running, it hides and comes back with a new start", async () => {
    await closeAndExpectTheQuestion();
    await waitForScreenText(host.display.name, "host-close-asked", [
      "This computer is being hosted",
      "This desktop shows no tray icon",
    ]);
    await clickLater("Keep hosting, hide the window");
    await waitUntil("the main window to hide", () => mainWindows().length === 0, 30_000);
    // The question goes once its answer is taken: the next close must ask anew.
    await (await host.browser.$('[role="dialog"]')).waitForExist({ reverse: true, timeout: 30_000 });
    expect(await accepts(port)).toBe(true);
    // A second start brings the first instance's window back.
    const again = spawnSync(programs.program(), [], {
      env: childEnv({ ...host.home.env, DISPLAY: host.display.name }),
      timeout: 60_000,
      encoding: "utf8",
    });
    expect(again.status, again.stdout + again.stderr).toBe(0);
    await waitUntil("the main window to come back", () => mainWindows().length === 1, 30_000);
    expect(await accepts(port)).toBe(true);
  });

  it("Cancel keeps the window and hosting; Stop hosting and quit ends both", async () => {
    await closeAndExpectTheQuestion();
    await (await button(host.browser, "Cancel")).click();
    await (await host.browser.$('[role="dialog"]')).waitForExist({ reverse: true, timeout: 30_000 });
    expect(mainWindows()).toHaveLength(1);
    await closeAndExpectTheQuestion();
    // The program may end before the driver's call has answered.
    await clickLater("Stop hosting and quit").catch(() => {});
    await waitUntil("the host's port to close", async () => !(await accepts(port)), 30_000);
    // Stopped, not only ended: the next start does not host again.
    const settings = JSON.parse(readFileSync(join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "host_security.json"), "utf8"));
    expect(settings.hosting_remembered).toBe(false);
  });
});
