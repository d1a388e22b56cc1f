// Keys and the wheel in the remote view, as a person gives them on the
// controller's X display (xdotool there, into the remote screen's canvas):
// the host's display has a window that prints what reaches it
// (tests/support/x11_recorder), focused by a click through the picture.
// Text arrives as typed whatever the controller's keyboard layout, and one
// notch of the controller's wheel is one notch on the host.
import { spawnSync } from "node:child_process";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { Child, waitUntil } from "./support/processes";
import { connectByAddress, screenPoint, waitForPaintedFrame } from "./support/remote_window";
import { waitForText } from "./support/page";

let app: AppSession;
let host: Host;
let recorder: Child;

// Runs a program on the controller's display; fails the test when it fails.
function onController(program: string, args: string[]) {
  const r = spawnSync(program, args, { env: childEnv({ DISPLAY: app.display.name }), encoding: "utf8", timeout: 30_000 });
  if (r.status !== 0) throw new Error(`${program} ${args.join(" ")} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

// The keysym that xdotool types a character with: Latin-1 by its own code, anything else by its
// Unicode keysym.
const keysymOf = (c: string) => {
  const code = c.codePointAt(0)!;
  return code < 0x100 ? code : 0x01000000 + code;
};

// Puts the characters of `text` that the controller's keyboard map lacks on spare keys of it, as
// a layout that has them would. Without them xdotool gives a spare keycode the character's keysym
// for each press and release and takes it back half the delay later: a web view that reads the
// key after that (a busy machine) finds the keycode empty, sees an "Unidentified" key, and the
// character is lost before the program ever has it. A person's keyboard does not change under
// the fingers.
function keysOnController(text: string) {
  // "xmodmap -pk": a keycode, then its keysyms as "0x0061 (a)", "0x0000 (NoSymbol)" for none.
  const keys = onController("xmodmap", ["-pk"])
    .split("\n")
    .map((l) => /^\s*(\d+)\s*(.*)$/.exec(l))
    .filter((m) => m !== null)
    .map((m) => ({ code: m[1], syms: [...m[2].matchAll(/0x([0-9a-f]+)/gi)].map((k) => parseInt(k[1], 16)) }));
  const held = new Set(keys.flatMap((k) => k.syms));
  const spare = keys.filter((k) => k.syms.every((s) => s === 0));
  const missing = [...new Set([...text])].map(keysymOf).filter((k) => !held.has(k));
  if (missing.length > spare.length) throw new Error(`${missing.length} characters, ${spare.length} spare keys`);
  const hex = (k: number) => "0x" + k.toString(16).padStart(8, "0");
  const lines = missing.map((k, i) => `keycode ${spare[i].code} = ${hex(k)} ${hex(k)}`);
  if (lines.length > 0) onController("xmodmap", lines.flatMap((l) => ["-e", l]));
}

// What the host's window has printed since `from` (an offset of its output), one entry per line.
const seenSince = (from: number) =>
  recorder
    .output()
    .slice(from)
    .split("\n")
    .filter((l) => l !== "");
const textSince = (from: number) =>
  seenSince(from)
    .filter((l) => l.startsWith("text "))
    .map((l) => l.slice(5))
    .join("");

// The keys the page saw (`key` of each keydown), for a failure message.
async function pageKeys(): Promise<string[]> {
  return app.browser.execute(() => (window as unknown as { seenKeys: string[] }).seenKeys.splice(0));
}

beforeAll(async () => {
  host = await startHost("typing");
  recorder = new Child("x11_recorder", programs.x11Recorder(), [], { env: childEnv({ DISPLAY: host.display.name }) });
  await recorder.waitLine(/^ready$/, 30_000);
  app = await startApp("typing");
  await waitForText(app.browser, "Connect to a device");
  await connectByAddress(app.browser, host);
  await waitForPaintedFrame(app.browser);
  await app.browser.execute(() => {
    const seen: string[] = [];
    (window as unknown as { seenKeys: string[] }).seenKeys = seen;
    // The keys go to the screen's hidden text area: seen on their way, whatever the page does with them.
    document.addEventListener("keydown", (e) => seen.push(e.key), { capture: true });
  });
  // Focus through the picture: the pointer on the controller's screen over the host's window,
  // a click there that the host's window receives too.
  const at = await screenPoint(app.browser, 0.5, 0.5);
  const from = recorder.output().length;
  onController("xdotool", ["mousemove", String(at.x), String(at.y), "click", "1"]);
  await waitUntil("the click through the picture on the host's window", () => seenSince(from).includes("button 1"), 30_000);
  await app.browser.waitUntil(
    async () => app.browser.execute(() => document.activeElement?.classList.contains("screen-keys") ?? false),
    { timeout: 30_000, timeoutMsg: "the remote screen never had the focus" },
  );
});

afterAll(async () => {
  await recorder?.stop();
  await app?.stop();
  await host?.stop();
});

describe("keys typed into the remote view", () => {
  // The keyboard layouts of the controller and of the host.
  const cases: { controller: string; host: string; text: string; keys?: string[] }[] = [
    { controller: "us", host: "us", text: "héllo wörld €" },
    { controller: "us", host: "us", text: "你好，世界" },
    { controller: "de", host: "us", text: "gröe" },
    { controller: "de", host: "us", text: "héllo wörld €" },
    { controller: "de", host: "us", text: "Zürich? Ja!" },
    { controller: "de", host: "us", text: "你好，世界" },
    { controller: "us", host: "de", text: "Yes, zoo! héllo" },
    // Dead keys, composed by the web view's input method: ´ e, ^ a.
    { controller: "de", host: "us", text: "éâ", keys: ["dead_acute", "e", "dead_circumflex", "a"] },
  ];
  it.each(cases)("arrive as typed, the controller's layout $controller, the host's $host: $text", async (c) => {
    onController("setxkbmap", [c.controller]);
    if (!c.keys) keysOnController(c.text);
    const set = spawnSync("setxkbmap", [c.host], { env: childEnv({ DISPLAY: host.display.name }), timeout: 30_000 });
    expect(set.status, `setxkbmap on the host's display: ${set.stderr}`).toBe(0);
    await pageKeys();
    const from = recorder.output().length;
    onController("xdotool", c.keys ? ["key", "--delay", "40", ...c.keys] : ["type", "--delay", "40", c.text]);
    try {
      await waitUntil(`"${c.text}" on the host`, () => textSince(from).length >= c.text.length, 30_000);
    } catch {
      // Falls through to the comparison, which shows what did arrive.
    }
    expect(textSince(from), `the page saw the keys ${JSON.stringify(await pageKeys())}`).toBe(c.text);
  });
});

describe("the wheel in the remote view", () => {
  it("gives one notch on the host for each notch of the controller's wheel", async () => {
    const at = await screenPoint(app.browser, 0.5, 0.5);
    onController("xdotool", ["mousemove", String(at.x), String(at.y)]);
    const from = recorder.output().length;
    // Up, down, left, right, then up again: the last notch's first click shows that every click
    // of the notches before it has arrived.
    const notches = ["4", "5", "6", "7"];
    for (const n of [...notches, "4"]) onController("xdotool", ["click", n]);
    const buttons = () => seenSince(from).filter((l) => /^button [4-7]$/.test(l)).map((l) => l.slice(7));
    const lastUp = (all: string[]) => (all.includes("7") ? all.indexOf("4", all.indexOf("7")) : -1);
    await waitUntil("the notches on the host", () => lastUp(buttons()) > 0, 30_000);
    const all = buttons();
    expect(all.slice(0, lastUp(all)), `the host saw ${all.join(" ")}`).toEqual(notches);
  });
});
