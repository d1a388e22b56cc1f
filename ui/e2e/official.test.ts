// A device of the account reached through an official relay node the user
// picked, against our host (its mesh agent on the test cloud's signaling)
// and the test cloud with two official nodes of its own: the pick goes to
// the cloud as the preferred node, the session runs through that node, and
// the pick is kept as the preferred node for the next connect, and for the
// remote window's Reconnect once the host is back. Then the
// relayed session is moved onto a direct path: no path at first, then the
// back-off holding further tries, then the network reset lifting it, and
// the host reached directly. Last, the settings window's choice of the
// preferred node: the one kept is chosen there, and the cloud's choice
// forgets it.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { seriousViolations } from "./support/axe";
import { patientLanProbeProfile, signedInDataDir, startCloud, type Cloud, type CloudRequest } from "./support/cloud";
import { meshNodeOf, startHost, type Host } from "./support/host";
import { appWindows, bodyText, button, typePromptedPin, waitForDialogFocus, waitForText } from "./support/page";
import { statusLine } from "./support/remote_window";

let cloud: Cloud;
let host: Host;
let app: AppSession;
let tokenDir: string;
let appData: string;
const accountToken = `account-token-${Date.now().toString(36)}`;
const sessionPath = "/v1/mesh/relay/session";
// Each node: its id, its relay address, its name and its label in the connect dialog.
const nodes: { id: string; ws: string; name: string; label: string }[] = [];

// From now on the cloud lists the account's devices as our host alone, with or without its loopback address.
async function listHost(withAddress: boolean) {
  const node = { ...meshNodeOf(host, "user-official", "Lab host"), ...(withAddress ? {} : { lan_addrs: [] }) };
  await cloud.script({ cmd: "clear" });
  await cloud.script({ cmd: "reply", method: "GET", path: "/v1/mesh/nodes", json: [node] });
}

// The controller legs that reached the relay at this address.
function controllerLegsAt(ws: string) {
  return (cloud.events("request") as unknown as CloudRequest[]).filter(
    (r) => r.path.startsWith("/v1/relay/") && r.query.startsWith("role=controller") && `ws://${r.headers.host}` === ws,
  ).length;
}

async function reloadMain() {
  await app.browser.url("wevi://localhost/index.html");
  await waitForText(app.browser, "Your cloud devices");
}

function relayedRow() {
  return app.browser.$(`li.host[data-host-id="${host.hostId}"]`);
}

beforeAll(async () => {
  cloud = await startCloud();
  for (const address of ["127.0.0.41", "127.0.0.42"]) {
    const ack = await cloud.script({ cmd: "relay_node", host: address });
    nodes.push({ id: `node-${address}`, ws: ack.ws_url as string, name: `Relay ${address}`, label: `Relay ${address} · test` });
  }
  tokenDir = mkdtempSync(join(tmpdir(), "wevi-ui-official-token-"));
  writeFileSync(join(tokenDir, "token"), `host-token-${Date.now()}`);
  host = await startHost("official", { args: ["--cloud-base", cloud.base, "--cloud-token-file", join(tokenDir, "token")] });
  // The host's mesh agent registered on the signaling channel: relay sessions are opened to it there.
  await cloud.waitEvent("signal_frame", (e) => typeof e.data === "string" && e.data.includes('"register_device"'), 60_000);
  // Its move to a direct path probes the host's loopback address, with a LAN probe a loaded
  // machine does not outlast.
  appData = await signedInDataDir(cloud, "user-official", accountToken, { netProfile: patientLanProbeProfile });
  await listHost(true);
  app = await startApp("official", { env: { WEVI_ZIVARA_DATA_DIR: appData } });
  await waitForText(app.browser, "Lab host");
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
  await cloud?.stop();
  for (const dir of [tokenDir, appData]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("a cloud device through an official relay node", () => {
  it("connects through the node picked, which the cloud is asked for and the session runs through, and keeps it as preferred", async () => {
    const [first, second] = nodes as [(typeof nodes)[0], (typeof nodes)[0]];
    // The cloud grants the session on the node it was asked for.
    await cloud.script({ cmd: "relay_session", tickets: [{ relay_ws_base: second.ws, relay_node_id: second.id }] });
    await (await button(app.browser, "Connect to Lab host through an official relay")).click();
    await waitForDialogFocus(app.browser);
    await waitForText(app.browser, new RegExp(`${first.label}[\\s\\S]*${second.label}`));
    expect(await seriousViolations(app.browser)).toEqual([]);
    const radio = (label: string) => app.browser.$(`//label[normalize-space(.)="${label}"]/input`);
    expect(await (await radio("Let the cloud choose")).isSelected()).toBe(true);
    await (await radio(second.label)).click();
    await (await app.browser.$('//div[@role="dialog"]//button[normalize-space(.)="Connect"]')).click();

    // The host asks for its access code: typed into the prompt, this device trusted from now on
    // (so that a direct session later is let in without a PIN).
    await typePromptedPin(app.browser, host.code);
    const trust = await app.browser.$('//label[normalize-space(.)="Trust this device from now on"]/input');
    if (!(await trust.isSelected())) await trust.click();
    await (await button(app.browser, "Verify")).click();
    const row = await relayedRow();
    await row.waitForExist({ timeout: 60_000, timeoutMsg: `the host never appeared among the connected devices:\n${await bodyText(app.browser)}` });
    // Its address is the node's relay, shown without the session and its token.
    expect(await row.getText()).toContain(`${second.ws} · Official relay · `);
    expect(await row.getText()).not.toContain("token=");

    const [asked] = await cloud.waitRequests(sessionPath, 1);
    expect(asked!.headers.authorization).toBe(`Bearer ${accountToken}`);
    expect(JSON.parse(asked!.body)).toMatchObject({ target_device_id: host.hostId, preferred_relay_node_id: second.id });
    expect(controllerLegsAt(second.ws)).toBeGreaterThan(0);
    expect(controllerLegsAt(first.ws)).toBe(0);
    // Kept by the core with the UI preferences, and chosen when the dialog opens again.
    const prefs = JSON.parse(readFileSync(join(appData, "ui_preferences.json"), "utf8"));
    expect(prefs.preferred_official_node_id).toBe(second.id);
    await reloadMain();
    await (await button(app.browser, "Connect to Lab host through an official relay")).click();
    await waitForText(app.browser, second.label);
    await app.browser.waitUntil(async () => (await radio(second.label)).isSelected(), {
      timeout: 30_000,
      timeoutMsg: "the preferred node was not chosen when the dialog opened again",
    });
    await (await app.browser.$('//div[@role="dialog"]//button[normalize-space(.)="Cancel"]')).click();
  });

  it("reconnects the remote window's relayed session through an official relay node, the preferred one, once the host is back", async () => {
    const b = app.browser;
    const main = await b.getWindowHandle();
    // The connect opened the host's first target in a remote window.
    let remote = "";
    await b.waitUntil(
      async () => {
        remote = (await appWindows(b, (url) => url.includes("view=vm")))[0] ?? "";
        return remote !== "";
      },
      { timeout: 30_000, timeoutMsg: "the connect opened no remote window" },
    );
    await b.switchToWindow(remote);
    // A Reconnect goes by what the window last knew of its session: the window has read it (its
    // status line names the transport) before the host goes. On a loaded machine the host could
    // otherwise be gone before the window's first read, and the window would know no way back.
    await b.waitUntil(async () => (await statusLine(b)).includes("official_relay"), {
      timeout: 30_000,
      timeoutMsg: "the remote window never showed its session's transport",
    });
    await host.kill();
    await waitForText(b, "The host is no longer connected.");
    const second = nodes[1]!;
    await cloud.script({ cmd: "relay_session", tickets: [{ relay_ws_base: second.ws, relay_node_id: second.id }] });
    // The restarted host's own registration (this program, signed in, registers on the same channel), on a
    // signaling connection opened after the restart: a frame of the killed host's connection, read late,
    // is not taken for it.
    const opened = Math.max(0, ...cloud.events("signal_open").map((e) => Number(e.conn)));
    const registeredAgain = () =>
      cloud
        .events("signal_frame")
        .some(
          (e) =>
            Number(e.conn) > opened &&
            typeof e.data === "string" &&
            e.data.includes('"register_device"') &&
            e.data.includes(host.hostId),
        );
    await host.restart();
    await b.waitUntil(async () => registeredAgain(), {
      timeout: 60_000,
      timeoutMsg: "the host's mesh agent never registered again",
    });
    const sessions = cloud.requests(sessionPath).length;
    const opens = cloud.events("relay_open_sent").length;
    const from = host.child.output().length;
    await (await button(b, "Reconnect")).click();
    // The host trusts this device since the first connect: no PIN is asked.
    await host.child.waitLine(/controller connected /, 60_000, from).catch(async (e: Error) => {
      const asked = cloud.requests(sessionPath).slice(sessions);
      const told = cloud.events("relay_open_sent").slice(opens);
      throw new Error(
        `${e.message}\nrelay sessions asked since the Reconnect: ${JSON.stringify(asked.map((r) => r.body))}` +
          `\nrelay_open sent to the host since: ${JSON.stringify(told)}\nthe remote window:\n${await bodyText(b)}`,
      );
    });
    const asked = await cloud.waitRequests(sessionPath, sessions + 1);
    expect(JSON.parse(asked.at(-1)!.body)).toMatchObject({ target_device_id: host.hostId, preferred_relay_node_id: second.id });
    await b.waitUntil(async () => !(await bodyText(b)).includes("The host is no longer connected."), {
      timeout: 30_000,
      timeoutMsg: "the remote window never left its lost state",
    });
    expect(await b.getWindowHandle()).toBe(remote);
    await b.switchToWindow(main);
    const row = await relayedRow();
    await row.waitForExist({ timeout: 30_000 });
    await b.waitUntil(async () => (await row.getText()).includes(`${second.ws} · Official relay`), {
      timeout: 30_000,
      timeoutMsg: `the host's row never showed the relayed session again:\n${await bodyText(b)}`,
    });
  });

  it("moves the relayed session onto a direct path once one can be made; the network reset lifts the back-off", async () => {
    const upgrade = async () => {
      const b = await (await relayedRow()).$("button*=Try direct path");
      await b.waitForExist({ timeout: 30_000 });
      return b;
    };
    const listings = () => cloud.requests("/v1/mesh/nodes").length;
    // No address is listed: no direct path, the relayed session goes on.
    await listHost(false);
    const before = listings();
    await (await upgrade()).click();
    await waitForText(app.browser, /No direct path to .+ can be made now; the relayed session goes on\./);
    expect(listings()).toBe(before + 1);
    expect(await (await relayedRow()).getText()).toContain("Official relay");
    // Right after a failed try the host backs off: the next try asks nothing.
    await (await upgrade()).click();
    // (The click clears the last outcome before the page is read again; the outcome shown is this try's.)
    await waitForText(app.browser, /No direct path to .+ can be made now; the relayed session goes on\./);
    expect(listings()).toBe(before + 1);

    await (await button(app.browser, "Reset network")).click();
    await waitForText(app.browser, /The network state was reset/);
    // The back-off is gone: the next try asks the cloud at once, finds the host's address and goes direct.
    await listHost(true);
    await (await upgrade()).click();
    await waitForText(app.browser, / is now connected directly\./);
    expect(listings()).toBe(before + 2);
    await app.browser.waitUntil(async () => (await (await relayedRow()).getText()).includes(`127.0.0.1:${host.port} · Direct`), {
      timeout: 30_000,
      timeoutMsg: `the host's row never showed the direct path:\n${await bodyText(app.browser)}`,
    });
    expect(await seriousViolations(app.browser)).toEqual([]);
  });
  it("shows the preferred node in the settings window, where the cloud's choice forgets it", async () => {
    const second = nodes[1]!;
    const main = await app.browser.getWindowHandle();
    // The remote windows of the connects are open too: the settings window is the new one.
    const before = await appWindows(app.browser);
    await (await button(app.browser, "Settings")).click();
    await app.browser.waitUntil(async () => (await appWindows(app.browser)).length > before.length, {
      timeout: 30_000,
      timeoutMsg: "the settings window never opened",
    });
    await app.browser.switchToWindow((await appWindows(app.browser)).find((h) => !before.includes(h))!);
    const radio = (label: string) => app.browser.$(`//fieldset[legend[normalize-space(.)="Preferred node for relayed connects"]]//label[normalize-space(.)="${label}"]/input`);
    await (await radio(`Prefer ${second.name}`)).waitForExist({ timeout: 30_000 });
    expect(await (await radio(`Prefer ${second.name}`)).isSelected()).toBe(true);
    expect(await seriousViolations(app.browser)).toEqual([]);
    await (await radio("Let the cloud choose")).click();
    await app.browser.waitUntil(
      async () => !("preferred_official_node_id" in JSON.parse(readFileSync(join(appData, "ui_preferences.json"), "utf8"))),
      { timeout: 30_000, timeoutMsg: "the preferred node was never forgotten in ui_preferences.json" },
    );
    // The main window follows: its dialog comes with the cloud's choice.
    await app.browser.switchToWindow(main);
    await reloadMain();
    await (await button(app.browser, "Connect to Lab host through an official relay")).click();
    await waitForText(app.browser, second.label);
    expect(await (await app.browser.$('//label[normalize-space(.)="Let the cloud choose"]/input')).isSelected()).toBe(true);
    await (await app.browser.$('//div[@role="dialog"]//button[normalize-space(.)="Cancel"]')).click();
  });
});
