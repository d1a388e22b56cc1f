// The account screen against the real program and our test cloud: a
// password sign-in the cloud refuses, then one it accepts (the mesh agent
// then on the cloud's signaling), the sign-out, and the browser sign-in,
// where a test `xdg-open` on PATH opens the ticket's page in chromium
// headless; the page wakes the program and approves, and the program's
// next poll signs in. Every address is on loopback: chromium's only proxy
// refuses every connection, and the program starts with hosting paused, so
// its sign-in neither listens on the LAN nor asks a STUN server.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { seriousViolations } from "./support/axe";
import { startCloud, type Cloud } from "./support/cloud";
import { waitUntil } from "./support/processes";
import { bodyText, button, byLabel, waitForFocus, waitForText as waitForPageText } from "./support/page";

const chromium = "/usr/bin/chromium";

let cloud: Cloud;
let app: AppSession;
let bin: string;

// A test `xdg-open`: chromium headless on the address, in a session of its
// own (so that its whole group ends by its id), with a profile of its own.
function writeOpener(dir: string, refusedPort: number) {
  const opener = join(dir, "xdg-open");
  writeFileSync(
    opener,
    [
      "#!/bin/sh",
      `echo "$1" >> '${join(dir, "opened.txt")}'`,
      `setsid ${chromium} --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking ` +
        `--disable-component-update --disable-sync --proxy-server=http://127.0.0.1:${refusedPort} ` +
        `--user-data-dir='${join(dir, "profile")}' "$1" > '${join(dir, "chromium.log")}' 2>&1 &`,
      `echo $! > '${join(dir, "chromium.pid")}'`,
      "",
    ].join("\n"),
  );
  chmodSync(opener, 0o700);
}

async function stopChromium() {
  const pidFile = join(bin, "chromium.pid");
  if (!existsSync(pidFile)) return;
  const pid = Number(readFileSync(pidFile, "utf8").trim());
  rmSync(pidFile);
  const alive = () => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  try {
    process.kill(-pid, "SIGTERM"); // the browser's own process group, by its id
  } catch {
    return;
  }
  await waitUntil("chromium to end", () => !alive(), 30_000).catch(() => process.kill(-pid, "SIGKILL"));
}

beforeAll(async () => {
  cloud = await startCloud();
  bin = mkdtempSync(join(tmpdir(), "wevi-ui-account-bin-"));
  writeOpener(bin, cloud.refusedPort);
  app = await startApp("account", { env: { PATH: `${bin}:${process.env.PATH}` } });
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await stopChromium();
  await app?.stop();
  await cloud?.stop();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

const dataFile = (name: string) => join(app.home.env.WEVI_ZIVARA_DATA_DIR!, name);

async function openAccount() {
  await (await button(app.browser, "Account")).click();
  await waitForText(app.browser, /Back to devices/);
  await waitForFocus(app.browser, "account-title");
}

async function nameServer() {
  await (await byLabel(app.browser, "Cloud server (blank for Wevi Cloud)")).setValue(cloud.base);
}

async function signOut() {
  await (await button(app.browser, "Sign out")).click();
  const dialog = await app.browser.$('[role="dialog"]');
  await dialog.waitForExist({ timeout: 30_000 });
  await (await dialog.$("button=Sign out")).click();
  await waitForText(app.browser, "Not signed in");
  await waitForText(app.browser, "Cloud server (blank for Wevi Cloud)");
}

// The page's text as it was, and the cloud's last requests, when an awaited text never came.
async function waitForText(browser: typeof app.browser, text: string | RegExp, timeoutMs?: number) {
  try {
    await waitForPageText(browser, text, timeoutMs);
  } catch (e) {
    const asked = cloud.events("request").slice(-5).map((r) => `${r.method} ${r.path} ${r.body}`);
    throw new Error(`${(e as Error).message}\n--- page ---\n${await bodyText(browser)}\n--- cloud ---\n${asked.join("\n")}`);
  }
}

// axe in the web view, where contrast counts, in the dark theme and the light one.
async function noSeriousViolationsInEitherTheme() {
  for (const theme of ["light", "dark"]) {
    await app.browser.execute((t: string) => {
      document.documentElement.dataset.theme = t;
    }, theme);
    expect(await seriousViolations(app.browser), theme).toEqual([]);
  }
}

// The cloud's answer to a sign-in: the account, its tokens and a lease the cloud signed.
async function loginReply(userId: string, email: string, name: string, accessToken: string) {
  const signed = await cloud.script({ cmd: "sign_lease", public_key_hex: "ab".repeat(32), user_id: userId });
  return {
    user_id: userId,
    email,
    display_name: name,
    avatar: "",
    access_token: accessToken,
    refresh_token: `rt-${accessToken}`,
    lease: signed.lease,
  };
}

describe("the account against our test cloud", () => {
  it("a refused password sign-in shows the cloud's message; an accepted one signs in and links to the cloud", async () => {
    const login = await loginReply("user-1", "user@example.test", "Fixture User", "at-e2e-1");
    const refused = { status: 401, json: { error: "invalid email or password" } };
    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/login", ...refused, times: 1 });
    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/login", json: login, times: 1 });
    await openAccount();
    await nameServer();
    await (await byLabel(app.browser, "E-mail")).setValue(" user@example.test ");
    await (await byLabel(app.browser, "Password")).setValue(" pass word1 ");
    await (await button(app.browser, "Sign in")).click();
    const refusal = await app.browser.$('[role="alert"]');
    await refusal.waitForExist({ timeout: 60_000 });
    expect(await refusal.getText()).toBe("invalid email or password");
    const [first] = await cloud.waitRequests("/v1/auth/login", 1);
    const sent = JSON.parse(first!.body) as Record<string, unknown>;
    expect(sent.email).toBe("user@example.test");
    expect(sent.password).toBe(" pass word1 ");
    expect(first!.headers.authorization).toBeUndefined();

    // What was typed is still there: the same click signs in.
    await (await button(app.browser, "Sign in")).click();
    await waitForText(app.browser, "Signed in as Fixture User");
    await waitForText(app.browser, "Account details");
    expect(await bodyText(app.browser)).toContain(cloud.base);
    expect(await bodyText(app.browser)).not.toContain("pass word1");
    // The mesh agent registers on the cloud's signaling with the new token; the view follows its link.
    const frame = await cloud.waitEvent(
      "signal_frame",
      (f) => String(f.data).includes("register_device") && String(f.data).includes("at-e2e-1"),
    );
    // Hosting was paused at start and stays so: no LAN port, so no address was looked up outside.
    expect(String(frame.data)).toMatch(/"wrp_port":0[,}]/);
    expect(String(frame.data)).toMatch(/"lan_addrs":\[\]/);
    await waitForText(app.browser, /Cloud link\s*Connected/);
    const session = JSON.parse(readFileSync(dataFile("cloud_session.json"), "utf8")) as Record<string, unknown>;
    expect(session.cloud_base_url).toBe(cloud.base);
    const stored = JSON.parse(readFileSync(dataFile("account.json"), "utf8")) as Record<string, unknown>;
    expect(stored.signed_in).toBe(true);
    expect(JSON.stringify(stored)).not.toContain("at-e2e-1");
    await noSeriousViolationsInEitherTheme();
  });

  it("signs out after asking: the cloud session is gone and the signaling link closed", async () => {
    const opened = cloud.events("signal_open").length;
    expect(opened).toBeGreaterThan(0);
    await signOut();
    await waitUntil("cloud_session.json to go", () => !existsSync(dataFile("cloud_session.json")), 30_000);
    const stored = JSON.parse(readFileSync(dataFile("account.json"), "utf8")) as Record<string, unknown>;
    expect(stored.signed_in).toBe(false);
    await cloud.waitEvent("signal_closed", () => true, 30_000);
    await noSeriousViolationsInEitherTheme();
  });

  it("signs in through the browser with the provider picked", async () => {
    await cloud.script({
      cmd: "reply",
      method: "GET",
      path: "/v1/public/oauth-providers",
      json: [{ provider_code: "github", display_name: "GitHub", icon_url: "" }],
    });
    await nameServer();
    await (await app.browser.$('//label[normalize-space(.)="Browser"]')).click();
    const [listed] = await cloud.waitRequests("/v1/public/oauth-providers", 1);
    expect(listed!.query).toBe("product=wevi-remote");
    await (await button(app.browser, "Continue with GitHub")).click();
    await waitForText(app.browser, "Waiting for your approval in the browser…");
    const [started] = await cloud.waitRequests("/v1/auth/app-sso/start", 1);
    const start = JSON.parse(started!.body) as Record<string, unknown>;
    expect(start.provider_hint).toBe("github");
    const ticket = (await app.browser.$("code")).getText();
    expect(await ticket).toMatch(/^[0-9A-F]{4}$/);
    // The program shows its wait once it has started the opener, which writes its file a moment later.
    const opened = join(bin, "opened.txt");
    await waitUntil("the sign-in page to be handed to the browser", () => existsSync(opened) && readFileSync(opened, "utf8").includes(`${cloud.base}/v1/auth/app-sso/`), 30_000);
    const approved = await cloud.waitEvent("sso_approved", () => true, 120_000).catch((e: Error) => {
      throw new Error(`${e.message}\n--- chromium ---\n${readFileSync(join(bin, "chromium.log"), "utf8").slice(-3000)}`);
    });
    expect(approved.woke).toBe(true);
    await waitForText(app.browser, "Signed in as Fixture User");
    await waitForText(app.browser, "Account details");
    expect(existsSync(dataFile("cloud_session.json"))).toBe(true);
    await stopChromium();
    await signOut();
  });

  it("creates an account with a name, and sets up a local one that asks no cloud", async () => {
    const login = await loginReply("user-2", "new@example.test", "Ada", "at-e2e-2");
    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/register", json: login, times: 1 });
    // The cloud names the same person in all it answers (the signaling channel's registration,
    // the profile its agent asks for), or the agent's name would replace this one within moments.
    await cloud.script({ cmd: "profile", display_name: "Ada" });
    await nameServer();
    await (await app.browser.$('//label[normalize-space(.)="Create an account"]')).click();
    await (await byLabel(app.browser, "E-mail")).setValue("new@example.test");
    await (await byLabel(app.browser, "Your name (optional)")).setValue(" Ada ");
    await (await byLabel(app.browser, "Password (at least 6 characters)")).setValue("密码密码密码");
    await (await button(app.browser, "Create account")).click();
    await waitForText(app.browser, "Signed in as Ada");
    const [registered] = await cloud.waitRequests("/v1/auth/register", 1);
    const sent = JSON.parse(registered!.body) as Record<string, unknown>;
    expect([sent.email, sent.password, sent.display_name]).toEqual(["new@example.test", "密码密码密码", "Ada"]);
    await signOut();

    const asked = cloud.events("request").length;
    await (await app.browser.$('//label[normalize-space(.)="Use this computer on the local network only"]')).click();
    await (await byLabel(app.browser, "E-mail")).setValue("me@lan.local");
    await (await button(app.browser, "Use locally")).click();
    await waitForText(app.browser, "Signed in as me");
    await waitForText(app.browser, /Server\s*Local network only/);
    expect(existsSync(dataFile("cloud_session.json"))).toBe(false);
    // Nothing of the local sign-in reached the cloud. A request the signed-out session had on
    // its way may still land; it carries that session's token.
    const since = cloud.events("request").slice(asked) as { path?: string; headers?: Record<string, string> }[];
    expect(since.filter((r) => !(r.headers?.authorization ?? "").startsWith("Bearer ")).map((r) => r.path)).toEqual([]);
    await signOut();
  });
});
