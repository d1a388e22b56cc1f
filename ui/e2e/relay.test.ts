// The private cloud, the self-hosted relays and the peer-code connect
// against our real host and the test cloud (the account's cloud, and also
// the private node and the relay): a key the node refuses, then the one it
// takes; the host found by its peer code through the cloud, then (the cloud
// failing) in the node's room and in the node's directory; a saved relay's
// room; a room answered by another host refused before any PIN.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { seriousViolations } from "./support/axe";
import { patientLanProbeProfile, peerCodeOf, signedInDataDir, startCloud, type Cloud } from "./support/cloud";
import { meshNodeOf, startHost, type Host } from "./support/host";
import { waitUntil } from "./support/processes";
import { appWindows, bodyText, button, byLabel, waitForText } from "./support/page";

const nodeKey = `node-key-${Date.now().toString(36)}`;
let cloud: Cloud;
let host: Host;
let app: AppSession;
let main: string;
let settings: string | null = null;
let tokenDir: string;
let hostCode: string;
let hostConn: number;
let appData: string;
const accountToken = `account-token-${Date.now().toString(36)}`;
const resolvePath = "/v1/mesh/peers/resolve";

// The cloud's next answer to a peer-code lookup: this node, or a failure.
function resolveOnce(answer: { json: unknown } | { status: number }) {
  const reply = "json" in answer ? { json: answer.json } : { status: answer.status, body: "" };
  return cloud.script({ cmd: "reply", method: "POST", path: resolvePath, times: 1, ...reply });
}

beforeAll(async () => {
  cloud = await startCloud();
  await cloud.script({ cmd: "self_hosted", access_key: nodeKey, peers: [] });
  // This file's connects go direct or through the private cloud's node. The cloud's own relay
  // would race them too and, where the direct connect outlasts the relay's head start (the
  // sanitizer build on two busy cores), rightly win: it is kept out.
  await cloud.script({ cmd: "reply", method: "POST", path: "/v1/mesh/relay/session", status: 503, body: "" });
  tokenDir = mkdtempSync(join(tmpdir(), "wevi-ui-relay-token-"));
  writeFileSync(join(tokenDir, "token"), `host-token-${Date.now()}`);
  host = await startHost("relay", { args: ["--cloud-base", cloud.base, "--cloud-token-file", join(tokenDir, "token")] });
  hostCode = peerCodeOf(host.hostId);
  // The host's mesh agent registered on the signaling channel: rooms are opened to it there.
  const registered = await cloud.waitEvent(
    "signal_frame",
    (e) => typeof e.data === "string" && e.data.includes('"register_device"'),
    60_000,
  );
  hostConn = registered.conn as number;
  // The program starts signed in to the test cloud, as after an earlier sign-in, with a LAN probe
  // that a cold start on a loaded machine does not outlast.
  appData = await signedInDataDir(cloud, "user-relay", accountToken, { netProfile: patientLanProbeProfile });
  app = await startApp("relay", { env: { WEVI_ZIVARA_DATA_DIR: appData } });
  await waitForText(app.browser, "Connect to a device");
  main = await app.browser.getWindowHandle();
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
  await cloud?.stop();
  for (const dir of [tokenDir, appData]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const dataFile = (name: string) => join(appData, name);
const cloudPort = () => new URL(cloud.base).port;

async function mainWindow() {
  await app.browser.switchToWindow(main);
}

async function settingsWindow() {
  const b = app.browser;
  if (settings && (await b.getWindowHandles()).includes(settings)) return b.switchToWindow(settings);
  await mainWindow();
  const before = await appWindows(b);
  await (await button(b, "Settings")).click();
  await b.waitUntil(async () => (await appWindows(b)).length > before.length, {
    timeout: 30_000,
    timeoutMsg: "the settings window never opened",
  });
  settings = (await appWindows(b)).find((h) => !before.includes(h))!;
  await b.switchToWindow(settings);
  // The private cloud's form comes with its status.
  await waitForText(b, "This device's peer code");
}

// The fields of one settings section, found by its heading.
async function inSection(title: string) {
  const s = await app.browser.$(`//section[.//h2[normalize-space(.)="${title}"]]`);
  await s.waitForExist({ timeout: 30_000 });
  return s;
}

// A saved relay's row, by its name.
async function savedRelay(name: string) {
  const row = await app.browser.$(`//ul[@aria-label="Self-hosted relays"]/li[.//strong[normalize-space(.)="${name}"]]`);
  await row.waitForExist({ timeout: 30_000, timeoutMsg: `the relay ${name} was never listed:\n${await bodyText(app.browser)}` });
  return row;
}

async function fill(label: string, value: string) {
  const f = await byLabel(app.browser, label);
  await f.clearValue();
  if (value) await f.setValue(value);
}

// The host waits in the node's room `room`, as its standby link would when the node opens it.
let opened = 0;
async function waitInRoom(room: string) {
  // A leg some earlier connect left waiting (a room attempt that lost its race) is no partner.
  await cloud.script({ cmd: "relay_close_waiting" });
  const path = `/v1/relay/${room}`;
  const waiting = () => cloud.events("relay_waiting").filter((e) => e.path === path).length;
  const before = waiting();
  const open = {
    type: "relay_open",
    payload: {
      session_id: `${room}-${++opened}`,
      host_device_id: host.hostId,
      relay_ws_url: `${cloud.base.replace("http://", "ws://")}/v1/relay/${room}`,
      host_token: `ht-${Date.now()}`,
      is_self_hosted: true,
    },
  };
  const ack = await cloud.script({ cmd: "signal_send", conn: hostConn, json: open });
  expect(ack.sent).not.toBe(false);
  await waitUntil(`the host waiting in room ${room}`, () => waiting() > before, 30_000);
}

async function connectedRow() {
  const row = await app.browser.$(`li.host[data-host-id="${host.hostId}"]`);
  await row.waitForExist({ timeout: 90_000 }).catch(async () => {
    throw new Error(
      `the host never appeared among the connected devices; the window shows:\n${await bodyText(app.browser)}\n` +
        `the host printed:\n${host.child.tail()}`,
    );
  });
  return row;
}

async function disconnect() {
  await mainWindow();
  const row = await connectedRow();
  const from = host.child.output().length;
  await (await row.$("button*=Disconnect")).click();
  await row.waitForExist({ reverse: true, timeout: 30_000 });
  await host.child.waitLine(/controller disconnected /, 30_000, from);
}

async function connectMode(mode: "Peer code" | "Self-hosted relay") {
  await mainWindow();
  const radio = await app.browser.$(`//label[normalize-space(.)="${mode}"]/input`);
  await radio.click();
}

// Our host as a directory lists it.
function hostNode() {
  return meshNodeOf(host, "user-relay", "Relay test host");
}

function auditEvents(event: string): number {
  const file = join(host.home.env.WEVI_ZIVARA_DATA_DIR!, "security_audit.jsonl");
  if (!existsSync(file)) return 0;
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.includes(`"event":"${event}"`)).length;
}

describe("the private cloud and the relays against the test node", () => {
  it("refuses a key the node refuses, leaving nothing behind, then takes the right one", async () => {
    await settingsWindow();
    const address = "Node address (wss://host, or host:port on this network)";
    const key = "Access key (at least 8 characters)";
    await fill(address, `127.0.0.1:${cloudPort()}`);
    await fill(key, "not-the-node-key");
    const section = await inSection("Private cloud");
    await (await section.$("button=Check and save")).click();
    const alert = await section.$('[role="alert"]');
    await alert.waitForExist({ timeout: 30_000 });
    expect(await alert.getText()).toBe("自建私有节点密钥错误（Access Key 不匹配）");
    expect(existsSync(dataFile("standby_self_hosted.json"))).toBe(false);
    expect(await (await byLabel(app.browser, address)).getValue()).toBe(`127.0.0.1:${cloudPort()}`);

    await fill(key, ` ${nodeKey} `);
    await (await section.$("button=Check and save")).click();
    await waitForText(app.browser, "The node accepted the key; the private cloud is in use.", 30_000);
    expect(await bodyText(app.browser)).toContain(`In use: ws://127.0.0.1:${cloudPort()} · access key saved`);
    expect(await (await byLabel(app.browser, key)).getValue()).toBe("");
    expect(await bodyText(app.browser)).not.toContain(nodeKey);
    const file = dataFile("standby_self_hosted.json");
    expect(statSync(file).mode & 0o777).toBe(0o600);
    // The check saw the key in its header only, never in the address: the refused key once, then
    // the saved one. The private cloud's device list may already have asked with the saved key
    // too; that listing names it in its query as well, as the node's peer list takes it.
    const requests = cloud.requests("/v1/self-hosted/peers");
    const listed = (r: (typeof requests)[number]) => r.query === `token=${encodeURIComponent(nodeKey)}`;
    const checks = requests.filter((r) => !listed(r));
    expect(checks.map((r) => r.headers["x-wevi-relay-key"])).toEqual(["not-the-node-key", nodeKey]);
    for (const r of checks) expect(r.query).toBe("");
    for (const r of requests.filter(listed)) expect(r.headers["x-wevi-relay-key"]).toBe(nodeKey);
    expect(await seriousViolations(app.browser)).toEqual([]);
  });

  it("connects by peer code through the cloud's directory, sending it the code and the account's token", async () => {
    const from = cloud.requests(resolvePath).length;
    await resolveOnce({ json: hostNode() });
    await connectMode("Peer code");
    await fill("Peer code (nine digits)", ` ${hostCode} `);
    await fill("Security PIN (optional)", host.code);
    await (await button(app.browser, "Connect")).click();
    const row = await connectedRow();
    expect(await row.getText()).toContain("· Direct ·");
    const asked = cloud.requests(resolvePath).slice(from);
    expect(asked.length).toBe(1);
    expect(JSON.parse(asked[0]!.body)).toEqual({ peer_code: hostCode });
    expect(asked[0]!.headers.authorization).toBe(`Bearer ${accountToken}`);
    await disconnect();
  });

  it("connects by peer code through the node's room when the cloud fails and the node's directory lacks the host", async () => {
    await waitInRoom(hostCode);
    await resolveOnce({ status: 500 });
    const asked = cloud.requests(resolvePath).length;
    await connectMode("Peer code");
    await fill("Peer code (nine digits)", hostCode);
    await fill("Security PIN (optional)", host.code);
    const from = host.child.output().length;
    await (await button(app.browser, "Connect")).click();
    const row = await connectedRow();
    expect(await row.getText()).toContain("· Self-hosted relay ·");
    expect(cloud.requests(resolvePath).length).toBe(asked + 1);
    await host.child.waitLine(/controller connected /, 30_000, from);
    await disconnect();
  });

  it("connects by peer code, typed with dashes, to the host the node's directory lists when the cloud fails", async () => {
    const { user_id: _user, ...peer } = { ...hostNode(), peer_code: hostCode };
    await cloud.script({ cmd: "self_hosted", access_key: nodeKey, peers: [peer] });
    await resolveOnce({ status: 500 });
    const asked = cloud.requests(resolvePath).length;
    await connectMode("Peer code");
    await fill("Peer code (nine digits)", `${hostCode.slice(0, 3)}-${hostCode.slice(3, 6)}-${hostCode.slice(6)}`);
    await fill("Security PIN (optional)", host.code);
    await (await button(app.browser, "Connect")).click();
    const row = await connectedRow();
    expect(await row.getText()).toContain("· Direct ·");
    expect(cloud.requests(resolvePath).length).toBe(asked + 1);
    expect(cloud.requests("/v1/self-hosted/peers").length).toBeGreaterThan(2);
    await disconnect();
  });

  it("lists the host among the private cloud's devices and connects to it", async () => {
    await mainWindow();
    const card = await app.browser.$('//section[.//h2[normalize-space(.)="Devices on your private cloud"]]');
    await card.waitForExist({ timeout: 30_000, timeoutMsg: "the private cloud's devices never showed in the main window" });
    await (await card.$("button=Refresh")).click();
    const connect = await card.$('button[aria-label="Connect to Relay test host"]');
    await connect.waitForExist({ timeout: 30_000 });
    await connect.click();
    // The host lets a controller it admitted before back in on its reconnect
    // ticket; otherwise it asks for its PIN.
    const dialog = await app.browser.$('[role="dialog"]');
    const listed = await app.browser.$(`li.host[data-host-id="${host.hostId}"]`);
    await app.browser.waitUntil(async () => (await dialog.isExisting()) || (await listed.isExisting()), {
      timeout: 60_000,
      timeoutMsg: "neither the host's prompt nor the connected host appeared",
    });
    if (await dialog.isExisting()) {
      await (await dialog.$("input[type=password]")).setValue(host.code);
      await (await dialog.$("button=Verify")).click();
    }
    const row = await connectedRow();
    expect(await row.getText()).toContain("· Direct ·");
    await disconnect();
  });

  it("adds a relay, connects through its room, and removes it", async () => {
    await settingsWindow();
    await fill("Name (optional)", "Test relay");
    await fill("Relay address (wss://host, or host:port on this network)", `ws://127.0.0.1:${cloudPort()}`);
    const relays = await inSection("Self-hosted relays");
    const keyField = await relays.$("input[type=password]");
    await keyField.setValue(nodeKey);
    await (await relays.$("button=Add relay")).click();
    expect(await (await savedRelay("Test relay")).getText()).toContain(`ws://127.0.0.1:${cloudPort()}`);
    expect(await bodyText(app.browser)).not.toContain(nodeKey);

    await waitInRoom(hostCode);
    await connectMode("Self-hosted relay");
    const select = await byLabel(app.browser, "Relay");
    await app.browser.waitUntil(async () => (await select.getText()).includes("Test relay"), { timeout: 30_000 });
    await fill("Peer code of the device (its room on the relay)", hostCode);
    await fill("Security PIN (optional)", host.code);
    await (await button(app.browser, "Connect")).click();
    const row = await connectedRow();
    expect(await row.getText()).toContain("· Self-hosted relay ·");
    await disconnect();

    await settingsWindow();
    await (await button(app.browser, "Remove Test relay")).click();
    await waitForText(app.browser, "No self-hosted relay is saved.", 30_000);
  });

  it("refuses a room answered by another host before any PIN reaches it", async () => {
    await settingsWindow();
    await fill("Relay address (wss://host, or host:port on this network)", `ws://127.0.0.1:${cloudPort()}`);
    const relays = await inSection("Self-hosted relays");
    await (await relays.$("input[type=password]")).setValue(nodeKey);
    await (await relays.$("button=Add relay")).click();
    // Without a name the relay is named by its address.
    await savedRelay(`ws://127.0.0.1:${cloudPort()}`);

    // The host waits in a room that is not its own code.
    const room = hostCode === "123456789" ? "987654321" : "123456789";
    await waitInRoom(room);
    const from = host.child.output().length;
    const pinEvents = auditEvents("auth_pin_failed") + auditEvents("auth_pin_verified");
    await connectMode("Peer code");
    await connectMode("Self-hosted relay");
    await fill("Peer code of the device (its room on the relay)", room);
    await fill("Security PIN (optional)", host.code);
    await (await button(app.browser, "Connect")).click();
    const alert = await app.browser.$('.connect-status [role="alert"]');
    await alert.waitForExist({ timeout: 60_000 });
    expect(await alert.getText()).toBe(
      `Could not connect to ${room}: The device that answered is not the one expected: its identity differs from the one saved for it. Something may stand in between, or it was reinstalled; if it was reinstalled, remove it from Saved devices and connect again.`,
    );
    // Whatever the host let in (a reconnect ticket of the earlier sessions) is ended at once.
    if (/controller connected /.test(host.child.output().slice(from)))
      await host.child.waitLine(/controller disconnected /, 30_000, from);
    expect(auditEvents("auth_pin_failed") + auditEvents("auth_pin_verified")).toBe(pinEvents);
    expect(await app.browser.$(`li.host[data-host-id="${host.hostId}"]`).isExisting()).toBe(false);
  });

  it("lists the official relay nodes whose certificate holds", async () => {
    const good = await cloud.script({ cmd: "relay_node", host: "127.0.0.21", node_id: "node-good" });
    const stale = await cloud.script({ cmd: "relay_node", host: "127.0.0.22", node_id: "node-stale", expired: true });
    await settingsWindow();
    const section = await inSection("Official relay nodes");
    await (await section.$("button=Refresh")).click();
    await app.browser.waitUntil(async () => (await section.getText()).includes(good.ws_url as string), {
      timeout: 30_000,
      timeoutMsg: "the valid node was never listed",
    });
    expect(await section.getText()).not.toContain(stale.ws_url as string);
    expect(await seriousViolations(app.browser)).toEqual([]);
  });

  it("gives the private cloud up after a confirmation", async () => {
    await settingsWindow();
    await (await button(app.browser, "Stop using the private cloud")).click();
    const dialog = await app.browser.$('[role="dialog"]');
    await dialog.waitForExist({ timeout: 30_000 });
    await (await dialog.$("button=Stop using the private cloud")).click();
    await waitForText(app.browser, "No private cloud is set up.", 30_000);
    expect(existsSync(dataFile("standby_self_hosted.json"))).toBe(false);
  });
});
