// The remote window against our real host: the canvas shows the host's
// screen (its root colour, read from a screenshot), a marker typed into a
// terminal reaches the host's shell, the terminal is renamed (the host's
// multiplexer window takes the name) and detached (it runs on and is
// attached again), a push and a pull end at 100 %, dot-files shown in both
// file panes only by the switch, a push or pull onto a file that is already
// there only after the window asked, and clipboard text goes both ways
// between the two X displays (read with xclip).
import { spawnSync } from "node:child_process";
import { createServer, connect as tcpConnect, type AddressInfo } from "node:net";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { clipboardOf, ownClipboard as ownClipboardOf } from "./support/clipboard";
import { childEnv } from "./support/env";
import { seriousViolations } from "./support/axe";
import { startHost, type Host } from "./support/host";
import { button, byLabel, waitForText } from "./support/page";
import { connectByAddress, openTab, waitForCanvasColour, waitForPaintedFrame } from "./support/remote_window";
import { Child, waitUntil } from "./support/processes";

const ROOT = "#2060a0";
const ROOT_RGB = [0x20, 0x60, 0xa0];

let app: AppSession;
let host: Host;
const owners: Child[] = [];

const tab = (name: string) => openTab(app.browser, name);

const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

// A file pane's row of this name.
const fileRow = (side: string, name: string) => app.browser.$(`//section[h2="${side}"]//tr[td[normalize-space(.)="${name}"]]`);

async function listedRow(side: string, name: string) {
  const r = await fileRow(side, name);
  await r.waitForExist({ timeout: 60_000, timeoutMsg: `${name} not listed on ${side}` });
  return r;
}

async function refreshPane(side: string) {
  await (await app.browser.$(`//section[h2="${side}"]//button[normalize-space(.)="Refresh"]`)).click();
}

// The hidden-files switch as the window's preferences file holds it.
async function storedSwitch(on: boolean) {
  const file = join(app.home.env.WEVI_ZIVARA_DATA_DIR!, "ui_preferences.json");
  await waitUntil(
    `ui_preferences.json to hold show_hidden_files ${on}`,
    async () => existsSync(file) && JSON.parse(readFileSync(file, "utf8")).show_hidden_files === on,
    30_000,
  );
}

// The transfer of this name ended, done and at 100 %.
async function transferDone(name: string) {
  const item = await app.browser.$(`//li[@data-transfer][span[normalize-space(.)="${name}"]]`);
  await app.browser.waitUntil(
    async () => (await item.getAttribute("data-state")) !== "running" && (await item.getAttribute("data-state")) !== "queued",
    { timeout: 120_000, timeoutMsg: `${name} never finished` },
  );
  expect(await item.getAttribute("data-state"), await item.getText()).toBe("done");
  expect(await (await item.$("progress")).getAttribute("value")).toBe("100");
}

// Waits for a display's clipboard to hold `text`; a failure says what it held and what the
// clipboard panel's status line said.
async function arrives(what: string, display: string, text: string) {
  let held = "";
  await waitUntil(what, () => (held = clipboardOf(display)) === text, 30_000).catch(async (e: Error) => {
    const status = await app.browser.execute(() => document.querySelector(".clipboard-panel .status")?.textContent ?? "");
    throw new Error(`${e.message}: it held "${held}"; the panel said "${status}"`);
  });
}

// Puts text on a display's clipboard; the xclip that serves it runs until the test ends.
async function ownClipboard(display: string, text: string) {
  owners.push(await ownClipboardOf(display, text));
}

beforeAll(async () => {
  host = await startHost("remote", { color: ROOT });
  app = await startApp("remote");
  await waitForText(app.browser, "Connect to a device");
  await connectByAddress(app.browser, host);
});

afterAll(async () => {
  for (const o of owners) await o.stop();
  await app?.stop();
  await host?.stop();
});

describe("the remote window", () => {
  it("paints the host's screen on its canvas", async () => {
    const b = app.browser;
    const canvas = await waitForPaintedFrame(b);
    expect(await canvas.getAttribute("data-frame-size")).toBe("1280x800");
    // Four points of the picture, off the middle (the host's pointer may sit there), once the
    // window's screenshot shows what the canvas painted.
    await waitForCanvasColour(b, ROOT_RGB, "the host's screen");
  });

  // Without a GPU render node WebKit composes on software GL, which put about 50 ms between the
  // canvas and the window; there the remote window paints without accelerated compositing.
  it("composes with acceleration only where the machine has a GPU render node", async () => {
    const renderNode = existsSync("/dev/dri") && readdirSync("/dev/dri").some((n) => n.startsWith("renderD"));
    expect(await app.browser.execute(() => matchMedia("(-webkit-transform-3d)").matches)).toBe(renderNode);
  });

  it("moves the host's pointer to where the pointer is on the canvas", async () => {
    const b = app.browser;
    const canvas = await b.$("canvas.screen-canvas");
    const pic = await b.execute(() => {
      const r = document.querySelector("canvas.screen-canvas")!.getBoundingClientRect();
      const scale = Math.min(r.width / 1280, r.height / 800);
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, w: 1280 * scale, h: 800 * scale };
    });
    // A quarter in from the picture's left edge, three quarters down: (320, 600) on the host's 1280 x 800.
    await b
      .action("pointer", { parameters: { pointerType: "mouse" } })
      .move({ origin: canvas, x: Math.round(-pic.w / 4), y: Math.round(pic.h / 4) })
      .perform();
    const location = () => {
      const r = spawnSync("xdotool", ["getmouselocation"], { env: childEnv({ DISPLAY: host.display.name }), encoding: "utf8" });
      const m = /x:(\d+) y:(\d+)/.exec(r.stdout);
      return m ? [Number(m[1]), Number(m[2])] : null;
    };
    await waitUntil("the host's pointer to move", () => {
      const at = location();
      return !!at && Math.abs(at[0]! - 320) <= 3 && Math.abs(at[1]! - 600) <= 3;
    }, 30_000);
    expect(pic.cx).toBeGreaterThan(0);
  });

  it("runs what is typed into its terminal in the host's shell", async () => {
    const b = app.browser;
    await tab("Terminal");
    await (await button(b, "New terminal")).click();
    await b.waitUntil(async () => (await (await b.$(".terminal-box")).getAttribute("data-term-id")) !== "", {
      timeout: 60_000,
      timeoutMsg: "no terminal opened",
    });
    await b.execute(() => (document.querySelector(".terminal-box .xterm-helper-textarea") as HTMLElement).focus());
    // The shell computes the marker: only a shell that ran the line writes 42. WebKitWebDriver
    // merges a character typed twice in a row and may drop blanks of a long line, so the line
    // has neither: brace expansion makes the words ("echo ui-marker-42").
    const line = "{echo,ui-marker-$[6*7]}>ui_marker.txt";
    await b.keys([...line, "Enter"]);
    const marker = join(host.home.env.HOME!, "ui_marker.txt");
    await waitUntil("the marker on the host", () => existsSync(marker) && readFileSync(marker, "utf8") === "ui-marker-42\n", 60_000);
    await waitForText(b, line);
  });

  it("renames its terminal, and detaches from it while it runs on", async () => {
    const b = app.browser;
    const box = await b.$(".terminal-box");
    const termId = await box.getAttribute("data-term-id");
    expect(termId).not.toBe("");
    // The host's terminals run in its private multiplexer, whose windows carry their names.
    const socket = join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "wevi-mux", "wevi-mux.sock");
    const windowNames = () =>
      spawnSync("tmux", ["-S", socket, "list-windows", "-a", "-F", "#{session_name} #{window_name}"], { encoding: "utf8" }).stdout;
    await (await byLabel(b, "Terminal name")).setValue("build-box");
    await (await button(b, "Rename")).click();
    await b.$(`//select/option[normalize-space(.)="build-box"]`).waitForExist({ timeout: 30_000, timeoutMsg: "the new name was not listed" });
    await waitUntil("the host's window name", () => windowNames().includes(`${termId} build-box`), 30_000);

    await (await button(b, "Detach")).click();
    await waitForText(b, "Detached: the terminal goes on running on the host.");
    expect(await box.getAttribute("data-term-id")).toBe("");
    // The shell runs on: a line it was given before the detach finishes while none is attached.
    const marker = join(host.home.env.HOME!, "ui_detached.txt");
    expect(existsSync(marker)).toBe(false);
    const line = "{echo,detached-$[2*21]}>ui_detached.txt";
    const sent = spawnSync("tmux", ["-S", socket, "send-keys", "-t", `=${termId}:`, line, "Enter"], { encoding: "utf8" });
    expect(sent.status, sent.stderr).toBe(0);
    await waitUntil("the detached shell's marker", () => existsSync(marker) && readFileSync(marker, "utf8") === "detached-42\n", 60_000);
    await (await button(b, "Refresh list")).click();
    await b.$(`//select/option[normalize-space(.)="build-box"]`).waitForExist({ timeout: 30_000, timeoutMsg: "the detached terminal was not listed" });

    await (await button(b, "Attach")).click();
    await b.waitUntil(async () => (await box.getAttribute("data-term-id")) === termId, { timeout: 60_000, timeoutMsg: "not attached again" });
    // What the shell echoed while detached reaches the screen with the attach.
    await waitForText(b, line);
  });

  it("pushes a file to the host and pulls one back, each to 100 %", async () => {
    const localHome = app.home.env.HOME!;
    const hostHome = host.home.env.HOME!;
    writeFileSync(join(localHome, "push-me.bin"), randomBytes(24 << 20));
    writeFileSync(join(hostHome, "pull-me.bin"), randomBytes(24 << 20));
    await tab("Files");
    await (await (await listedRow("This computer", "push-me.bin")).$("button=Send to host")).click();
    await transferDone("push-me.bin");
    expect(sha256(join(hostHome, "push-me.bin"))).toBe(sha256(join(localHome, "push-me.bin")));

    await refreshPane("Host");
    await (await (await listedRow("Host", "pull-me.bin")).$("button=Fetch to this computer")).click();
    await transferDone("pull-me.bin");
    expect(sha256(join(localHome, "pull-me.bin"))).toBe(sha256(join(hostHome, "pull-me.bin")));
  });

  it("shows dot-files in both panes only while the switch is on", async () => {
    const b = app.browser;
    writeFileSync(join(app.home.env.HOME!, ".local-dotfile"), "local\n");
    writeFileSync(join(host.home.env.HOME!, ".host-dotfile"), "host\n");
    writeFileSync(join(app.home.env.HOME!, "local-plain.txt"), "local\n");
    writeFileSync(join(host.home.env.HOME!, "host-plain.txt"), "host\n");
    await tab("Files");
    const toggle = await b.$(`//label[normalize-space(.)="Show hidden files"]/input[@role="switch"]`);
    await toggle.waitForExist({ timeout: 30_000 });
    expect(await toggle.isSelected()).toBe(false);
    await refreshPane("This computer");
    await refreshPane("Host");
    await listedRow("This computer", "local-plain.txt");
    await listedRow("Host", "host-plain.txt");
    const dotRows = async () => [
      await (await fileRow("This computer", ".local-dotfile")).isExisting(),
      await (await fileRow("Host", ".host-dotfile")).isExisting(),
    ];
    expect(await dotRows()).toEqual([false, false]);

    await toggle.click();
    await listedRow("This computer", ".local-dotfile");
    await listedRow("Host", ".host-dotfile");
    await storedSwitch(true);

    await toggle.click();
    await b.waitUntil(async () => (await dotRows()).every((shown) => !shown), {
      timeout: 30_000,
      timeoutMsg: "dot-files still shown with the switch off",
    });
    expect(await listedRow("Host", "host-plain.txt")).toBeTruthy();
    await storedSwitch(false);
  });

  // The push of a file the host already has, then the pull of one this computer already has.
  it.each([
    ["This computer", "Send to host", "Replace same-name.txt on the host?", "same-name.txt"],
    ["Host", "Fetch to this computer", "Replace other-name.txt on this computer?", "other-name.txt"],
  ])("from %s onto a file of that name: asks first, Cancel leaves it, Replace replaces it", async (from, action, title, name) => {
    const b = app.browser;
    const localFile = join(app.home.env.HOME!, name);
    const hostFile = join(host.home.env.HOME!, name);
    const [source, target] = from === "Host" ? [hostFile, localFile] : [localFile, hostFile];
    writeFileSync(source, `the new ${name}, ${randomBytes(8).toString("hex")}\n`);
    writeFileSync(target, `the ${name} that was there\n`);
    await tab("Files");
    await refreshPane(from);
    const ask = async () => {
      await (await (await listedRow(from, name)).$(`button=${action}`)).click();
      const dialog = await b.$(`//div[@role="alertdialog"][h2[normalize-space(.)="${title}"]]`);
      await dialog.waitForExist({ timeout: 30_000, timeoutMsg: `"${title}" was never asked` });
      return dialog;
    };

    await (await (await ask()).$("button=Cancel")).click();
    await (await b.$('[role="alertdialog"]')).waitForExist({ reverse: true, timeout: 30_000 });
    expect(await (await b.$(`//li[@data-transfer][span[normalize-space(.)="${name}"]]`)).isExisting()).toBe(false);
    expect(readFileSync(target, "utf8")).toBe(`the ${name} that was there\n`);

    await (await (await ask()).$("button=Replace")).click();
    await transferDone(name);
    expect(readFileSync(target, "utf8")).toBe(readFileSync(source, "utf8"));
  });

  it("opens a port forward to a service on the host's side, lists it and closes it", async () => {
    const b = app.browser;
    // An echo service where the host runs (the same machine: its loopback).
    const echo = createServer((s) => s.pipe(s));
    await new Promise<void>((r) => echo.listen(0, "127.0.0.1", r));
    const remotePort = (echo.address() as AddressInfo).port;
    try {
      await tab("Tunnels");
      await (await byLabel(b, "Port on the host's side")).setValue(String(remotePort));
      await (await byLabel(b, "Label")).setValue("echo");
      await (await button(b, "Open forward")).click();
      const row = await b.$("li[data-tunnel]");
      await row.waitForExist({ timeout: 30_000, timeoutMsg: "the forward was not listed" });
      const shown = await row.getText();
      const local = /127\.0\.0\.1:(\d+) → 127\.0\.0\.1:(\d+)/.exec(shown);
      expect(local?.[2]).toBe(String(remotePort));
      const back = await new Promise<string>((resolve, reject) => {
        const c = tcpConnect(Number(local![1]), "127.0.0.1", () => c.end("through the tunnel"));
        let got = "";
        c.on("data", (d) => (got += d));
        c.on("end", () => resolve(got));
        c.on("error", reject);
      });
      expect(back).toBe("through the tunnel");
      await (await button(b, "Refresh")).click();
      await b.waitUntil(async () => /1 total/.test(await (await b.$("li[data-tunnel]")).getText()), {
        timeout: 30_000,
        timeoutMsg: "the forward's counters never showed the connection",
      });
      await (await row.$("button=Close")).click();
      await waitForText(b, "No port forward is open.");
    } finally {
      echo.close();
    }
  });

  it("has no serious accessibility fault in any tab, in either theme (contrast included)", async () => {
    const b = app.browser;
    for (const theme of ["dark", "light"]) {
      await b.execute((t: string) => {
        document.documentElement.dataset.theme = t;
      }, theme);
      for (const name of ["Screen", "Terminal", "Files", "Clipboard", "Tunnels"]) {
        await tab(name);
        await b.waitUntil(async () => (await b.$(`//button[@role="tab" and normalize-space(.)="${name}"]`).getAttribute("aria-selected")) === "true");
        expect(await seriousViolations(b), `${name}, ${theme}`).toEqual([]);
      }
    }
    await b.execute(() => {
      document.documentElement.dataset.theme = "dark";
    });
  });

  it("carries clipboard text both ways", async () => {
    const b = app.browser;
    await tab("Clipboard");
    const toHost = `to the host ${Date.now()} 剪贴板`;
    await ownClipboard(app.display.name, toHost);
    await (await button(b, "This computer's clipboard to the host")).click();
    await arrives("the host's clipboard", host.display.name, toHost);

    const fromHost = `from the host ${Date.now()}`;
    await ownClipboard(host.display.name, fromHost);
    await (await button(b, "The host's clipboard to this computer")).click();
    await arrives("this computer's clipboard", app.display.name, fromHost);
    expect(await (await b.$(".clipboard-panel textarea")).getValue()).toBe(fromHost);
  });
});
