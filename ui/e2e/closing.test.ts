// What closing does to a remote window's session, as the window says: its
// red Disconnect ends the session, also when the program's command line
// holds it too (through the window's gateway), and the host's windows close
// without GTK's complaints (criticals, warnings, "unexpectedly destroyed")
// on the program's output.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { readWindow } from "./support/ocr";
import { button, waitForText } from "./support/page";
import { Child, waitUntil } from "./support/processes";
import { connectByAddress, remoteWindowCount, statusLine, switchToWindow, waitForPaintedFrame } from "./support/remote_window";

let app: AppSession;
let host: Host;

// The program's output since `from` in lines GTK, GDK or GLib print when something is wrong.
const gtkComplaints = (from: number) =>
  app.driver
    .output()
    .slice(from)
    .split("\n")
    .filter((l) => /(Gtk|Gdk|GLib|GLib-GObject)-(CRITICAL|WARNING)|unexpectedly destroyed/.test(l));

beforeAll(async () => {
  host = await startHost("closing", { settings: { mcp_allowed: true } });
  app = await startApp("closing");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("closing a remote window", () => {
  it("Disconnect ends the session, also one the command line holds, and the window says so first", async () => {
    const b = app.browser;
    await connectByAddress(b, host);
    await waitForPaintedFrame(b);
    await waitForText(b, "Disconnect ends the session with this host.");
    await waitForText(b, "Closing this window ends it too, unless the command line, an agent, a port forward or another window still uses it.");
    // The command line takes the host too, through the window's gateway.
    const connecting = new Child("remote connect", programs.program(), ["remote", "connect", `127.0.0.1:${host.port}`], {
      env: childEnv(app.home.env),
    });
    await connecting.waitLine(/^Connected to /, 60_000);
    await connecting.stop();
    await waitUntil(`"Live" on the status line`, async () => /^Live/.test(await statusLine(b)), 30_000);
    console.log(`screenshot, the closing rule: ${(await readWindow(b, "closing-rule")).file}`);

    const from = host.child.output().length;
    const said = app.driver.output().length;
    await button(b, "Disconnect");
    // Clicked from the page: the window goes while a driver's click would still wait for its answer.
    await b.execute(() => {
      const disconnect = [...document.querySelectorAll("button")].find((e) => e.textContent === "Disconnect")!;
      setTimeout(() => disconnect.click(), 300);
    });
    await host.child.waitLine(/controller disconnected /, 30_000, from);
    await waitUntil("the remote window to close", async () => (await remoteWindowCount(app.browser)) === 0, 30_000);
    expect(host.child.output().slice(from)).not.toMatch(/controller connected /);
    await switchToWindow(b, (url) => !url.includes("view="));
    expect(gtkComplaints(said)).toEqual([]);
  });
});
