// The cloud views against our test cloud and our host: the account's
// devices listed by the cloud and one of them reached by smart connect (its
// access code typed into the host's prompt), the news and change log,
// feedback filed with a picture and the diagnostic log and looked up, the
// profile asked for when the account opens, the session renewed, the
// password changed, the account deleted (after a refusal) and a forgotten
// password reset while signed out, each checked in the requests the cloud
// saw.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { seriousViolations } from "./support/axe";
import { dataDirWithNetProfile, patientLanProbeProfile, startCloud, type Cloud } from "./support/cloud";
import { meshNodeOf, startHost, type Host } from "./support/host";
import { bodyText, button, byLabel, invoke, typePromptedPin, waitForDialogFocus, waitForFocus, waitForText } from "./support/page";

let app: AppSession;
let host: Host;
let cloud: Cloud;
let main: string;
let accessToken: string;
let appData: string;

// A password sign-in against the test cloud, through the page's bridge as
// the sign-in screen sends it; the login reply is scripted with a lease the
// cloud signed.
async function signIn() {
  const signed = await cloud.script({ cmd: "sign_lease", public_key_hex: "ab".repeat(32), user_id: "user-1", device_id: "dev-e2e" });
  accessToken = `at-e2e-${Date.now()}`;
  await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/login", times: 1,
    json: {
      user_id: "user-1",
      email: "user@example.test",
      display_name: "Fixture User",
      avatar: "",
      access_token: accessToken,
      refresh_token: "rt-e2e",
      lease: signed.lease,
    },
  });
  const result = await invoke(app.browser, "sign_in_ortelan_account", {
    email: "user@example.test",
    password: "secret-1",
    cloudUrl: cloud.base,
  });
  if (result.failure) throw new Error(`sign-in failed: ${result.failure}`);
}

async function mainWindow() {
  await app.browser.switchToWindow(main);
}

async function reloadMain() {
  await mainWindow();
  await app.browser.url("wevi://localhost/index.html");
  await waitForText(app.browser, "Your cloud devices");
}

// The account is renamed in the cloud: it names the new name in all it answers from now on and
// tells this computer's mesh agent at once, as it does for every rename. The program takes the
// name the agent holds on each pass of its watcher, so an answer naming another one (a profile or
// renewal the cloud gives) would not stand for long.
async function announceProfile(displayName: string) {
  await cloud.waitEvent("signal_frame", (f) => String(f.data).includes("register_device"));
  await cloud.script({ cmd: "profile", display_name: displayName });
  const sent = await cloud.script({ cmd: "signal_send", json: { type: "profile_updated", payload: { display_name: displayName, avatar: "" } } });
  expect(sent.sent).not.toBe(false);
}

beforeAll(async () => {
  cloud = await startCloud();
  host = await startHost("cloud");
  // Signed out, with a LAN probe that the first connect of a cold program does not outlast on a
  // loaded machine: the test's smart connect must reach the host by its address.
  appData = dataDirWithNetProfile(patientLanProbeProfile, "cloud-data");
  app = await startApp("cloud", { env: { WEVI_ZIVARA_DATA_DIR: appData } });
  await waitForText(app.browser, "Your cloud devices");
  main = await app.browser.getWindowHandle();
  // Signed out, the list is empty and the cloud is not asked.
  await waitForText(app.browser, "No device is listed");
  expect(cloud.requests("/v1/mesh/nodes")).toEqual([]);
  await signIn();
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
  await cloud?.stop();
  if (appData) rmSync(appData, { recursive: true, force: true });
});

describe("the account's devices from the cloud", () => {
  it("lists them with the account's token and connects to one by smart connect", async () => {
    const before = cloud.requests("/v1/mesh/nodes").length;
    await cloud.script({ cmd: "reply", method: "GET", path: "/v1/mesh/nodes", times: 1,
      json: [
        meshNodeOf(host, "user-1", "Lab host", 1_700_000_000_000),
        {
          device_id: "node-away",
          user_id: "user-1",
          display_name: "Away box",
          os_platform: "windows",
          node_kind: "windows_desktop",
          online: false,
          wrp_port: 17582,
          lan_addrs: [],
          wan_addrs: [],
          requires_pin: false,
          targets: [],
          last_seen_ms: 1_600_000_000_000,
        },
      ],
    });
    await reloadMain();
    await waitForText(app.browser, /Lab host[\s\S]*Online · linux · PIN required[\s\S]*Away box[\s\S]*Offline · windows/);
    const asked = await cloud.waitRequests("/v1/mesh/nodes", before + 1);
    expect(asked.at(-1)!.headers.authorization).toBe(`Bearer ${accessToken}`);
    expect(await seriousViolations(app.browser)).toEqual([]);

    await (await button(app.browser, "Connect to Lab host")).click();
    // The host asks its user, or for its access code: the code is typed into the prompt.
    await typePromptedPin(app.browser, host.code);
    await app.browser.keys("Enter");
    const row = await app.browser.$(`li.host[data-host-id="${host.hostId}"]`);
    await row.waitForExist({ timeout: 60_000, timeoutMsg: "the cloud device never appeared among the connected devices" });
    // Its LAN address won the race: a direct session.
    expect(await row.getText()).toContain("Direct");
    await mainWindow();
    await (await row.$("button*=Disconnect")).click();
    await row.waitForExist({ reverse: true, timeout: 30_000 });
  });

  it("shows the cloud's refusal as it stands", async () => {
    await cloud.script({ cmd: "reply", method: "GET", path: "/v1/mesh/nodes", times: 1, status: 401, body: '{"error":"unauthorized"}' });
    await reloadMain();
    await waitForText(app.browser, 'list mesh nodes rejected (401 Unauthorized): {"error":"unauthorized"}');
  });
});

describe("news and feedback", () => {
  it("fetches the announcements and the change log from the account's cloud when opened", async () => {
    await cloud.script({ cmd: "reply", method: "GET", path: "/v1/public/announcements", times: 1,
      json: {
        items: [
          { id: "an-1", slug: "maintenance", title_en: "Maintenance window", title_zh: "维护", summary_en: "Saturday 02:00", pinned: true, target_url: "https://example.test/m" },
        ],
      },
    });
    await cloud.script({ cmd: "reply", method: "GET", path: "/v1/public/changelogs", times: 1,
      json: { items: [{ version: "v0.3.0", date: "2026-12-20", product: "wevi-remote", title_zh: "", title_en: "Winter release", items_zh: [], items_en: ["Cloud devices in the main window"] }] },
    });
    await reloadMain();
    await (await button(app.browser, "News")).click();
    await waitForText(app.browser, /Maintenance window[\s\S]*Pinned[\s\S]*Saturday 02:00/);
    await waitForText(app.browser, /Version 0\.3\.0[\s\S]*Winter release[\s\S]*Cloud devices in the main window/);
    const [announcements] = cloud.requests("/v1/public/announcements");
    expect(announcements!.query).toBe("product=wevi-remote");
    expect(announcements!.headers.authorization).toBeUndefined();
    expect(cloud.requests("/v1/public/changelogs")[0]!.query).toBe("product=wevi-remote");
    expect(await seriousViolations(app.browser)).toEqual([]);
    await (await button(app.browser, "Close")).click();
  });

  it("files feedback with a screenshot and the diagnostic log, with the account's token, and looks its ticket up without it", async () => {
    await reloadMain();
    // A line the diagnostic log holds from now on, and a screenshot of this window as a file.
    const marker = `feedback-e2e-${Date.now()}`;
    await app.browser.executeAsync((message: string, done: (r: unknown) => void) => {
      window.__WEVI__!.invoke("record_diagnostic_event", { level: "warn", category: "e2e.feedback", message }).then(done, done);
    }, marker);
    const shots = mkdtempSync(join(tmpdir(), "wevi-ui-feedback-"));
    const shot = join(shots, "window.png");
    writeFileSync(shot, Buffer.from(await app.browser.takeScreenshot(), "base64"));
    try {
      await (await button(app.browser, "Feedback")).click();
      await waitForText(app.browser, "Send feedback");
      await waitForDialogFocus(app.browser);
      await (await byLabel(app.browser, "Title")).setValue("Cloud list");
      await (await byLabel(app.browser, "What happened, or what would you like?")).setValue("The list could refresh by itself.");
      await (await byLabel(app.browser, "E-mail for a reply (optional)")).setValue("me@example.test");
      await (await byLabel(app.browser, "Pictures (PNG, JPEG or WebP, at most 3; or paste one into the description)")).addValue(shot);
      await (await button(app.browser, "Remove window.png")).waitForExist({ timeout: 30_000 });
      expect(await seriousViolations(app.browser)).toEqual([]);
      await (await button(app.browser, "Send")).click();
      await waitForText(app.browser, /Your feedback was filed as fb-[0-9a-f]+\./);
      const [submitted] = await cloud.waitRequests("/v1/feedback/submit", 1);
      expect(submitted!.headers.authorization).toBe(`Bearer ${accessToken}`);
      const body = JSON.parse(submitted!.body);
      expect(body).toMatchObject({
        product: "wevi-remote",
        category: "bug",
        title: "Cloud list",
        description: "The list could refresh by itself.",
        contact_email: "me@example.test",
        consented_fields: ["system_info", "diagnostic_log", "contact_email", "screenshots"],
        system_info: { os_platform: "linux" },
      });
      // The picture whole, as a data URL; the log with the line written above.
      expect(body.screenshots).toEqual([
        { file_name: "window.png", content_type: "image/png", data_base64: `data:image/png;base64,${readFileSync(shot).toString("base64")}` },
      ]);
      expect(body.diagnostic_log).toContain(marker);
    } finally {
      rmSync(shots, { recursive: true, force: true });
    }
    const id = /filed as (fb-[0-9a-f]+)/.exec(await bodyText(app.browser))![1]!;

    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/feedback/lookup", times: 1,
      json: {
        items: [
          {
            feedback_id: id,
            product: "wevi-remote",
            category: "bug",
            description_excerpt: "The list could…",
            status: "in_progress",
            screenshot_count: 0,
            created_at_ms: 1,
            replies: [{ reply_id: "r-1", responder_name: "Support", body_text: "Looking into it.", created_at_ms: 2 }],
          },
        ],
      },
    });
    await (await button(app.browser, "Check status")).click();
    await waitForText(app.browser, new RegExp(`${id} · Being looked at[\\s\\S]*Support replied: Looking into it\\.`));
    const [lookup] = cloud.requests("/v1/feedback/lookup");
    expect(lookup!.headers.authorization).toBeUndefined();
    const tickets = JSON.parse(lookup!.body).tickets as { feedback_id: string; lookup_token: string }[];
    expect(tickets.map((t) => t.feedback_id)).toEqual([id]);
    expect(tickets[0]!.lookup_token).toMatch(/\S/);
    expect(await bodyText(app.browser)).not.toContain(tickets[0]!.lookup_token);
    expect(await seriousViolations(app.browser)).toEqual([]);
  });
});

describe("the account's profile from the cloud", () => {
  it("is asked for with the account's token when the account opens, and shown; a refusal as it stands", async () => {
    const { lease } = await cloud.script({ cmd: "sign_lease", public_key_hex: "ab".repeat(32), user_id: "user-1", device_id: "dev-e2e" });
    await cloud.script({ cmd: "reply", method: "GET", path: "/v1/mesh/policy", times: 1,
      json: { user_id: "user-1", display_name: "Renamed Elsewhere", avatar: "", lease },
    });
    const before = cloud.requests("/v1/mesh/policy").length;
    await announceProfile("Renamed Elsewhere");
    await reloadMain();
    await (await button(app.browser, "Account")).click();
    await waitForText(app.browser, "Renamed Elsewhere");
    const [asked] = (await cloud.waitRequests("/v1/mesh/policy", before + 1)).slice(before);
    expect(asked!.headers.authorization).toBe(`Bearer ${accessToken}`);
    expect(asked!.query).toMatch(/^device_id=\S+$/);
    await waitForText(app.browser, "Profile and lease refreshed.");
    // The answer's lease is the one kept on this computer.
    const kept = JSON.parse(readFileSync(join(appData, "cloud_session.json"), "utf8"));
    expect(kept.lease).toEqual(lease);

    await cloud.script({ cmd: "reply", method: "GET", path: "/v1/mesh/policy", times: 1, status: 401, json: { error: "lease revoked" } });
    await (await button(app.browser, "Refresh profile")).click();
    await waitForText(app.browser, 'cloud policy refresh rejected (401 Unauthorized): {"error":"lease revoked"}');
    expect(await bodyText(app.browser)).toContain("Renamed Elsewhere");
  });
});

describe("the session's renewal", () => {
  it("trades the refresh token for new tokens and a new lease; the cloud's calls carry the new token from then on", async () => {
    const renewedToken = `at-renewed-${Date.now()}`;
    const signed = await cloud.script({ cmd: "sign_lease", public_key_hex: "ab".repeat(32), user_id: "user-1", device_id: "dev-e2e" });
    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/refresh", times: 2,
      json: {
        user_id: "user-1",
        email: "user@example.test",
        display_name: "Renewed User",
        avatar: "",
        access_token: renewedToken,
        refresh_token: "",
        lease: signed.lease,
      },
    });
    const sessionFile = join(appData, "cloud_session.json");
    const stored = readFileSync(sessionFile, "utf8");
    await announceProfile("Renewed User");
    await reloadMain();
    await (await button(app.browser, "Account")).click();
    await waitForFocus(app.browser, "account-title");
    // The profile the account screen asks for as it opens comes first: answered after the
    // renewal, it would put the profile it was sent for back over the renewed one.
    await waitForText(app.browser, "Profile and lease refreshed.");
    await (await button(app.browser, "Renew session")).click();
    await waitForText(app.browser, "The session was renewed: new sign-in tokens and a new device lease.");
    await waitForText(app.browser, "Signed in as Renewed User");
    const [renewal] = await cloud.waitRequests("/v1/auth/refresh", 1);
    expect(renewal!.headers.authorization).toBeUndefined();
    expect(JSON.parse(renewal!.body)).toMatchObject({ refresh_token: "rt-e2e", device_id: expect.stringMatching(/\S/) });
    // Kept on this computer (its tokens sealed) with the new lease.
    const session = JSON.parse(readFileSync(sessionFile, "utf8"));
    expect(session.lease).toEqual(signed.lease);
    expect(session.access_token).not.toBe(JSON.parse(stored).access_token);
    expect(await seriousViolations(app.browser)).toEqual([]);
    // The cloud left the refresh token empty: the one sent is kept and goes with the next renewal.
    await (await button(app.browser, "Renew session")).click();
    const renewals = await cloud.waitRequests("/v1/auth/refresh", 2);
    expect(JSON.parse(renewals[1]!.body)).toMatchObject({ refresh_token: "rt-e2e" });
    await waitForText(app.browser, "The session was renewed: new sign-in tokens and a new device lease.");
    // The next cloud call goes with the new token.
    const listings = cloud.requests("/v1/mesh/nodes").length;
    await reloadMain();
    const asked = await cloud.waitRequests("/v1/mesh/nodes", listings + 1);
    expect(asked.at(-1)!.headers.authorization).toBe(`Bearer ${renewedToken}`);
    accessToken = renewedToken;
  });
});

describe("the account's password and its deletion", () => {
  async function openAccount() {
    await reloadMain();
    await (await button(app.browser, "Account")).click();
    await waitForFocus(app.browser, "account-title");
  }

  it("changes the password with the account's token, and shows the cloud's refusal", async () => {
    await openAccount();
    await waitForText(app.browser, "Change password");
    const fill = async (current: string, next: string) => {
      await (await byLabel(app.browser, "Current password")).setValue(current);
      await (await byLabel(app.browser, "New password")).setValue(next);
      await (await byLabel(app.browser, "New password again")).setValue(next);
      await (await button(app.browser, "Change password")).click();
    };
    await fill("secret-1", "secret-2 ");
    await waitForText(app.browser, "Your password was changed.");
    const [changed] = await cloud.waitRequests("/v1/auth/change-password", 1);
    expect(changed!.headers.authorization).toBe(`Bearer ${accessToken}`);
    expect(JSON.parse(changed!.body)).toEqual({ current_password: "secret-1", new_password: "secret-2 " });

    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/change-password", times: 1, status: 400, json: { error: "current password is incorrect" } });
    await fill("wrong-1", "secret-3");
    await waitForText(app.browser, "current password is incorrect");
    expect(await seriousViolations(app.browser)).toEqual([]);
  });

  it("deletes the account only after confirmation and a 2xx, which signs this device out", async () => {
    expect(existsSync(join(appData, "cloud_session.json"))).toBe(true);
    expect(existsSync(join(appData, "mesh_peers_cache.json"))).toBe(true);
    await openAccount();
    const confirm = async (password: string) => {
      await (await byLabel(app.browser, "Password of the account")).setValue(password);
      await (await button(app.browser, "Delete account…")).click();
      await waitForText(app.browser, "Delete this account for good?");
      await (await button(app.browser, "Delete for good")).click();
    };
    await cloud.script({ cmd: "reply", method: "POST", path: "/v1/auth/delete-account", times: 1, status: 403, json: { error: "wrong password" } });
    await confirm("not-it");
    await waitForText(app.browser, "wrong password");
    expect(await bodyText(app.browser)).toContain("Sign out");
    expect(existsSync(join(appData, "cloud_session.json"))).toBe(true);

    await confirm("secret-2 ");
    await waitForText(app.browser, "Forgot password");
    const asked = cloud.requests("/v1/auth/delete-account");
    expect(asked.map((r) => JSON.parse(r.body))).toEqual([{ password: "not-it" }, { password: "secret-2 " }]);
    expect(asked.every((r) => r.headers.authorization === `Bearer ${accessToken}`)).toBe(true);
    expect(existsSync(join(appData, "cloud_session.json"))).toBe(false);
    expect(existsSync(join(appData, "mesh_peers_cache.json"))).toBe(false);
    // Signed out, the device list is empty again and asks nothing.
    const listings = cloud.requests("/v1/mesh/nodes").length;
    await reloadMain();
    await waitForText(app.browser, "No device is listed");
    expect(cloud.requests("/v1/mesh/nodes")).toHaveLength(listings);
  });

  it("resets a forgotten password on the server named on the sign-in screen", async () => {
    await openAccount();
    await (await byLabel(app.browser, "Cloud server (blank for Wevi Cloud)")).setValue(cloud.base);
    await (await app.browser.$('//label[normalize-space(.)="Forgot password"]')).click();
    await (await byLabel(app.browser, "E-mail address of the account")).setValue(" user@example.test ");
    await (await button(app.browser, "Mail me a code")).click();
    await waitForText(app.browser, "A code is on its way to user@example.test. You can ask for another in 60 s.");
    const [forgot] = await cloud.waitRequests("/v1/auth/password/forgot", 1);
    expect(forgot!.headers.authorization).toBeUndefined();
    expect(JSON.parse(forgot!.body)).toEqual({ email: "user@example.test", locale: "en-US" });

    await (await byLabel(app.browser, "Code from the mail")).setValue(" 424242 ");
    await (await byLabel(app.browser, "New password")).setValue("fresh-pass");
    await (await byLabel(app.browser, "New password again")).setValue("fresh-pass");
    await (await button(app.browser, "Set new password")).click();
    await waitForText(app.browser, "Your password was reset. Sign in with the new one.");
    const [reset] = await cloud.waitRequests("/v1/auth/password/reset", 1);
    expect(JSON.parse(reset!.body)).toEqual({ email: "user@example.test", code: "424242", new_password: "fresh-pass" });
    expect(await seriousViolations(app.browser)).toEqual([]);
  });
});
