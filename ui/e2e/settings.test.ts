// The settings window against the real program: hosting this computer on
// and off (its listener reached over TCP), the PIN's strength rule, the
// rotating access code, the approval and same-account switches; the windows' scroll bars at
// the sizes they open with; and a crash report left by an earlier run, read and discarded
// from the crash view.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { button, byLabel, openSettingsWindow, waitForText } from "./support/page";

let app: AppSession;
let main: string;
let settings: string;
const reportId = "e2e-report-1";
let reportFile = "";

// A pending report of an earlier run, in the data directory's crash guard folder.
function leavePendingReport(dataDir: string) {
  const folder = join(dataDir, "crash_guard");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  reportFile = join(folder, `pending_${reportId}.json`);
  writeFileSync(
    reportFile,
    JSON.stringify({
      report_id: reportId,
      product: "wevi-remote",
      app_version: "0.1.8",
      crash_kind: "native_panic",
      signal_or_code: "SIGSEGV",
      error_summary: "renderer stopped while drawing",
      uptime_secs: 12,
      occurred_at_ms: Date.now() - 60_000,
      breadcrumbs_scrubbed: [],
      env_preview: { os_platform: "linux", os_version: "12", cpu_arch: "x86_64" },
    }),
  );
}

function tcpConnects(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function switchFor(label: string) {
  const row = await app.browser.$(`//label[contains(@class,"switch")][normalize-space(.)="${label}"]//input`);
  await row.waitForExist({ timeout: 30_000, timeoutMsg: `no switch "${label}"` });
  return row;
}

async function checked(label: string): Promise<boolean> {
  return (await switchFor(label)).isSelected();
}

beforeAll(async () => {
  app = await startApp("settings");
  leavePendingReport(app.home.env.WEVI_ZIVARA_DATA_DIR!);
  await waitForText(app.browser, "Connect to a device");
  main = await app.browser.getWindowHandle();
  await openSettingsWindow(app.browser);
  settings = await app.browser.getWindowHandle();
  await waitForText(app.browser, "Hosting this computer");
});

afterAll(async () => {
  await app?.stop();
});

describe("hosting this computer", () => {
  it("refuses a weak PIN with the strength rule's text, then takes a strong one", async () => {
    await app.browser.switchToWindow(settings);
    await (await byLabel(app.browser, "Security PIN (none)")).setValue("abc1");
    await (await button(app.browser, "Set PIN")).click();
    await waitForText(app.browser, "安全密码长度不能少于 8 位");
    await (await byLabel(app.browser, "Security PIN (none)")).setValue("Str0ng#Pin");
    await (await button(app.browser, "Set PIN")).click();
    await waitForText(app.browser, "Security PIN (set)");
  });

  it("switches hosting on, where a controller can reach it, and off again", async () => {
    await app.browser.switchToWindow(settings);
    await (await switchFor("Let other devices connect to this computer")).click();
    await waitForText(app.browser, /Listening on port \d+/);
    const port = Number(/Listening on port (\d+)/.exec(await app.browser.execute(() => document.body.innerText))![1]);
    expect(await tcpConnects(port)).toBe(true);
    expect(await checked("Let other devices connect to this computer")).toBe(true);

    await (await switchFor("Let other devices connect to this computer")).click();
    await waitForText(app.browser, "Stopped");
    await app.browser.waitUntil(async () => !(await tcpConnects(port)), {
      timeout: 30_000,
      timeoutMsg: "the listener stayed up after hosting was switched off",
    });
  });

  it("keeps the approval switch as set while hosting runs, and stores it", async () => {
    await app.browser.switchToWindow(settings);
    const hosting = "Let other devices connect to this computer";
    const approval = "Ask me to approve each new controller";
    const stored = () =>
      (JSON.parse(readFileSync(join(app.home.env.WEVI_ZIVARA_DATA_DIR!, "host_security.json"), "utf8")) as Record<string, unknown>)
        .manual_approval_enabled;
    await (await switchFor(hosting)).click();
    await waitForText(app.browser, /Listening on port \d+/);
    expect(await checked(approval)).toBe(true);
    for (const on of [false, true]) {
      await (await switchFor(approval)).click();
      await app.browser.waitUntil(async () => (await checked(approval)) === on && stored() === on, {
        timeout: 30_000,
        timeoutMsg: `the approval switch did not stay ${on ? "on" : "off"}`,
      });
      await app.browser.refresh();
      await waitForText(app.browser, "Hosting this computer");
      expect(await checked(approval)).toBe(on);
    }
    await (await switchFor(hosting)).click();
    await waitForText(app.browser, "Stopped");
  });

  it("rotates the access code and stores the same-account switch", async () => {
    await app.browser.switchToWindow(settings);
    const code = async () => (await app.browser.$("p.code-line code")).getText();
    const first = await code();
    expect(first).toMatch(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    await (await button(app.browser, "New code")).click();
    await app.browser.waitUntil(async () => (await code()) !== first, {
      timeout: 30_000,
      timeoutMsg: "the access code did not change",
    });

    const sameAccount = "Ask controllers of my own account for a credential too";
    const stored = () =>
      (JSON.parse(readFileSync(join(app.home.env.WEVI_ZIVARA_DATA_DIR!, "host_security.json"), "utf8")) as Record<string, unknown>)
        .require_verify_for_same_account === true;
    const before = await checked(sameAccount);
    await (await switchFor(sameAccount)).click();
    // The box flips at the click; the host has taken it once the file holds it.
    await app.browser.waitUntil(async () => (await checked(sameAccount)) !== before && stored() !== before, {
      timeout: 30_000,
      timeoutMsg: "the same-account switch was not stored",
    });
    // A fresh read of the host gives the stored value back.
    await app.browser.refresh();
    await waitForText(app.browser, "Hosting this computer");
    expect(await checked(sameAccount)).toBe(!before);
  });
});

// How the window's page lies at the window's size: whether it runs past the bottom edge, the
// room its scroll bar takes (none for an overlay bar, which shows only while the pointer is
// over it), and where a text's bottom edge lies once the page is scrolled to its end.
async function layoutOf(text: string) {
  return app.browser.execute((last: string) => {
    const root = document.documentElement;
    window.scrollTo(0, root.scrollHeight);
    const element = [...document.querySelectorAll("button, h1, h2, label, p")].find((e) => e.textContent?.trim() === last);
    return {
      size: `${window.innerWidth}x${window.innerHeight}`,
      overflows: root.scrollHeight > window.innerHeight,
      bar: window.innerWidth - root.clientWidth,
      lastBottom: element ? element.getBoundingClientRect().bottom : Number.NaN,
      height: window.innerHeight,
    };
  }, text);
}

describe("the windows at the sizes they open with", () => {
  it("show a scroll bar wherever their content runs past the edge, and scroll to its end", async () => {
    await app.browser.switchToWindow(settings);
    const inSettings = await layoutOf("Check for updates");
    // The settings window opens shorter than its sections.
    expect(inSettings.overflows, `the settings window at ${inSettings.size}`).toBe(true);
    expect(inSettings.bar, `the settings window's scroll bar at ${inSettings.size}`).toBeGreaterThan(0);
    expect(inSettings.lastBottom).toBeLessThanOrEqual(inSettings.height);
    await app.browser.switchToWindow(main);
    const inMain = await layoutOf("Settings");
    if (inMain.overflows) expect(inMain.bar, `the main window's scroll bar at ${inMain.size}`).toBeGreaterThan(0);
    await app.browser.execute(() => window.scrollTo(0, 0));
  });
});

describe("a crash report of an earlier run", () => {
  it("is shown and, discarded, removed", async () => {
    await app.browser.switchToWindow(main);
    const url = new URL(await app.browser.getUrl());
    url.searchParams.set("view", "crash");
    await app.browser.url(url.toString());
    await waitForText(app.browser, "renderer stopped while drawing");
    expect(existsSync(reportFile)).toBe(true);
    // No fresh copy of the program afterwards: this one stays under test.
    const relaunch = await app.browser.$(`//label[normalize-space(.)="Start Wevi Zivara again afterwards"]//input`);
    if (await relaunch.isSelected()) await relaunch.click();
    await (await button(app.browser, "Don't send")).click();
    await waitForText(app.browser, "Done.");
    expect(existsSync(reportFile)).toBe(false);
  });
});
