// What the running program does on its own when a host or the cloud ends
// things: our host (tests/support/host_fixture) kicks the program's session,
// and the program lets the host go, closes its remote window and says why on
// the device list; the test cloud (tests/support/cloud_fixture) renames the
// account, and the header and the account file follow; it signs this
// computer out over its signaling channel, and the program signs out: the
// account screen says the cloud did it, the stored session is gone, its
// connection to the host ends and its own hosting stops with the cloud's
// reason. The program starts signed in (its stored session), with a network
// profile that asks no STUN server and maps no router port: every address is
// on loopback.
import { existsSync, readFileSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { signedInDataDir, startCloud, type Cloud } from "./support/cloud";
import { startHost, type Host } from "./support/host";
import { waitUntil } from "./support/processes";
import { connectByAddress, describeWindows, remoteWindowCount, switchToWindow } from "./support/remote_window";
import { bodyText, button, invoke, waitForText } from "./support/page";

// The host's code for a session its user ended ("kicked_by_host_user"), in the window's English.
const kickReason = "The person at the device ended this remote session. Ask them before you connect again.";

let cloud: Cloud;
let host: Host;
let app: AppSession;
let appData: string;
let deviceId: string;

beforeAll(async () => {
  cloud = await startCloud();
  host = await startHost("watcher");
  appData = await signedInDataDir(cloud, "user-watch", "at-watch", {
    refreshToken: "rt-watch",
    netProfile: {
      enable_stun_discovery: false,
      stun_servers: [],
      enable_udp_hole_punch: false,
      enable_tcp_simul_open: false,
      enable_upnp_portmap: false,
    },
  });
  deviceId = readFileSync(join(appData, "device-id.txt"), "utf8");
  app = await startApp("watcher", { env: { WEVI_ZIVARA_DATA_DIR: appData } });
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
  await cloud?.stop();
  if (appData) rmSync(appData, { recursive: true, force: true });
});

const dataFile = (name: string) => join(appData, name);

async function hostStatus(): Promise<Record<string, unknown>> {
  const status = await invoke(app.browser, "get_agent_host_status");
  if (status.failure) throw new Error(status.failure);
  return (typeof status.ok === "string" ? JSON.parse(status.ok) : status.ok) as Record<string, unknown>;
}

// Whether something takes a TCP connection on this port.
function portTakes(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function mainWindow() {
  await switchToWindow(app.browser, (url) => !url.includes("view="));
}

describe("the running program follows its host and the cloud", () => {
  // Where the user is when the host kicks: the device list, or the account
  // screen, which the main window leaves for the device list.
  it.each(["devices", "account"])(
    "a host that kicks the session is let go: its window closes and the device list says why (user on %s)",
    async (where) => {
      await connectByAddress(app.browser, host);
      await mainWindow();
      await waitForText(app.browser, `127.0.0.1:${host.port}`);
      // The notice of an earlier kick went with the new connect: the one waited for below is this kick's.
      const alert = await app.browser.$('//section[@aria-labelledby="hosts-title"]//*[@role="alert"]');
      await alert.waitForExist({ reverse: true, timeout: 30_000, timeoutMsg: "an earlier kick's notice stayed after the new connect" });
      if (where === "account") {
        await (await button(app.browser, "Account")).click();
        await waitForText(app.browser, /Back to devices/);
      }
      const from = host.child.output().length;
      host.child.signal("SIGHUP"); // the host's user ends every session
      await host.child.waitLine(/^kicked$/, 30_000, from);
      await app.browser
        .waitUntil(async () => (await remoteWindowCount(app.browser)) === 0, {
          timeout: 30_000,
          timeoutMsg: "the kicked host's remote window stayed open",
        })
        .catch(async (e: Error) => {
          throw new Error(`${e.message}; the windows showed:\n${await describeWindows(app.browser)}`);
        });
      await mainWindow();
      await alert.waitForExist({ timeout: 30_000, timeoutMsg: `no kick notice:\n${await bodyText(app.browser)}` });
      expect(await alert.getText()).toBe(kickReason);
      const listed = await invoke(app.browser, "list_connected_hosts");
      expect(listed.failure).toBeUndefined();
      expect(typeof listed.ok === "string" ? JSON.parse(listed.ok) : listed.ok).toEqual([]);
    },
  );

  it("takes in the profile the cloud announces: the header shows the new name and the account file keeps it", async () => {
    await mainWindow();
    await cloud.waitEvent(
      "signal_frame",
      (f) => String(f.data).includes("register_device") && String(f.data).includes("at-watch"),
    );
    await waitForText(app.browser, "Signed in as");
    const sent = await cloud.script({
      cmd: "signal_send",
      json: { type: "profile_updated", payload: { display_name: "  Renamed Desk User ", avatar: "" } },
    });
    expect(sent.sent).not.toBe(false);
    await waitForText(app.browser, "Signed in as Renamed Desk User", 30_000);
    const stored = JSON.parse(readFileSync(dataFile("account.json"), "utf8")) as Record<string, unknown>;
    expect(stored.display_name).toBe("Renamed Desk User");
    expect(stored.signed_in).toBe(true);
  });

  it("the cloud's sign-out signs this computer out, ends its connections and stops its hosting", async () => {
    // The mesh agent of the stored session is on the cloud's signaling channel.
    await cloud.waitEvent(
      "signal_frame",
      (f) => String(f.data).includes("register_device") && String(f.data).includes("at-watch"),
    );
    const hosting = await invoke(app.browser, "resume_agent_hosting");
    expect(hosting.failure).toBeUndefined();
    await app.browser.waitUntil(async () => (await hostStatus()).listening === true, {
      timeout: 60_000,
      timeoutMsg: "hosting did not start",
    });
    // The program's own listener (17582, or the next free one when that is taken).
    const listening = Number((await hostStatus()).wrp_port);
    expect(await portTakes(listening)).toBe(true);
    await connectByAddress(app.browser, host);
    await mainWindow();
    await (await button(app.browser, "Account")).click();
    await waitForText(app.browser, "Account details");
    expect(existsSync(dataFile("cloud_session.json"))).toBe(true);

    const from = host.child.output().length;
    const closed = cloud.events("signal_closed").length;
    const sent = await cloud.script({
      cmd: "signal_send",
      json: { type: "zivara_account_sign_out", payload: { target_device_id: deviceId, reason: "signed out on the web" } },
    });
    expect(sent.sent).not.toBe(false);

    await waitForText(app.browser, "Wevi Cloud signed this computer out.", 30_000);
    await waitForText(app.browser, "Not signed in");
    await waitUntil("cloud_session.json to go", () => !existsSync(dataFile("cloud_session.json")), 30_000);
    const stored = JSON.parse(readFileSync(dataFile("account.json"), "utf8")) as Record<string, unknown>;
    expect(stored.signed_in).toBe(false);
    await waitUntil("the signaling link to close", () => cloud.events("signal_closed").length > closed, 30_000);
    // The controller side: its session with the host ended and the host let go.
    await host.child.waitLine(/^controller disconnected /, 30_000, from);
    const listed = await invoke(app.browser, "list_connected_hosts");
    expect(typeof listed.ok === "string" ? JSON.parse(listed.ok) : listed.ok).toEqual([]);
    // The host side: stopped at once, with the cloud's reason, and its port closed.
    const status = await hostStatus();
    expect(status.shield_paused).toBe(true);
    expect(status.listening).toBe(false);
    expect(status.last_disconnect_reason).toBe("cloud_zivara_signout");
    expect(status.bound_account_user_id).toBeNull();
    await waitUntil("the host port to close", async () => !(await portTakes(listening)), 30_000);
  });
});
