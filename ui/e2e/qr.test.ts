// The QR sign-in in the real program against the test cloud
// (tests/support/cloud_fixture): the code on the screen read from a
// screenshot by zbarimg, the scan and the confirm a phone would send made to
// the listener its link names (on loopback), the account signed in; then, as
// the signed-in side, another computer's link read (its listener told who
// scanned) and the sign-in prompt answered with the core's refusal.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { startCloud, type Cloud } from "./support/cloud";
import { bodyText, button, byLabel, waitForFocus, waitForText } from "./support/page";

let cloud: Cloud;
let app: AppSession;
let scratch: string;

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "wevi-ui-qr-"));
  cloud = await startCloud();
  app = await startApp("qr");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  await cloud?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

function linkValues(link: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of new URLSearchParams(link.slice(link.indexOf("?") + 1))) out[k] = v;
  return out;
}

// What zbarimg reads in a screenshot of the window; "" when it finds no code.
async function codeOnScreen(): Promise<string> {
  const file = join(scratch, "shot.png");
  writeFileSync(file, Buffer.from(await app.browser.takeScreenshot(), "base64"));
  try {
    return execFileSync("zbarimg", ["--raw", "-q", "-Sbinary", file], { encoding: "utf8" }).replace(/\n$/, "");
  } catch {
    return "";
  }
}

async function post(port: string, path: string, body: unknown): Promise<{ status: number; text: string }> {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: r.status, text: await r.text() };
}

describe("QR sign-in", () => {
  it("shows a code that zbarimg reads, follows the phone's scan and signs in on its confirm", async () => {
    const b = app.browser;
    await (await button(b, "Account")).click();
    // The screen moves the focus to its heading once drawn: typing before that loses keys.
    await waitForFocus(b, "account-title");
    const server = await byLabel(b, "Cloud server (blank for Wevi Cloud)");
    await server.setValue(cloud.base);
    await (await b.$(`//label[normalize-space(.)="QR code"]/input`)).click();
    const image = await b.$(`svg[aria-label="Sign-in code for this computer"]`);
    await image.waitForExist({ timeout: 30_000, timeoutMsg: "no QR code appeared" });
    await image.scrollIntoView();
    const shown = await (await b.$(".qr-link code")).getText();
    let read = "";
    await b.waitUntil(async () => (read = await codeOnScreen()) !== "", { timeout: 60_000, interval: 500 });
    expect(read).toBe(shown);
    expect(read.startsWith("weviremote://qrlogin?v=1&id=wqr_")).toBe(true);
    const v = linkValues(read);
    expect(v.cloud).toBe(cloud.base);
    expect(v.cid).toMatch(/^qr-/);
    const port = v.lan!.split(",")[0]!.split(":").pop()!;

    // The phone: its scan, then its confirm with a login for this computer.
    expect(
      await post(port, "/qr/scan", { id: v.id, nonce: v.n, scanner_email: "phone@example.test", scanner_name: "Phone User" }),
    ).toEqual({ status: 200, text: '{"ok":true}' });
    await waitForText(b, "Scanned by Phone User. Confirm the sign-in on the phone.", 30_000);
    const signed = await cloud.script({ cmd: "sign_lease", public_key_hex: v.pk, user_id: "user-qr", device_id: v.dev });
    const login = {
      user_id: "user-qr",
      email: "phone@example.test",
      display_name: "Phone User",
      avatar: "",
      access_token: "at-qr",
      refresh_token: "rt-qr",
      lease: signed.lease,
    };
    // The cloud names the same person in all it answers (the signaling channel's registration,
    // the profile its agent asks for), or the agent's name would replace this one within moments.
    await cloud.script({ cmd: "profile", display_name: "Phone User" });
    const confirm = { id: v.id, nonce: v.n, trust_mode: "trusted", idle_timeout_mins: 30, login, cloud_url: null };
    // A lease for another computer is refused and signs nothing in.
    const foreign = await cloud.script({ cmd: "sign_lease", public_key_hex: v.pk, user_id: "user-qr", device_id: "other" });
    expect(await post(port, "/qr/confirm", { ...confirm, login: { ...login, lease: foreign.lease } })).toEqual({
      status: 401,
      text: '{"error":"invalid qr login"}',
    });
    expect(await post(port, "/qr/confirm", confirm)).toEqual({ status: 200, text: '{"ok":true}' });
    await waitForText(b, "Signed in as Phone User", 30_000);
    await waitForText(b, "Account details");
  });

  it("reads another computer's link, tells it who scanned, and shows the refusal to confirm here", async () => {
    const b = app.browser;
    const scans: string[] = [];
    const desk: Server = createServer((req, res) => {
      let body = "";
      req.on("data", (c: Buffer) => (body += c.toString()));
      req.on("end", () => {
        scans.push(`${req.method} ${req.url}`, body);
        res.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true}');
      });
    });
    await new Promise<void>((resolve) => desk.listen(0, "127.0.0.1", resolve));
    try {
      const port = (desk.address() as { port: number }).port;
      const link =
        "weviremote://qrlogin?v=1&id=wqr_other&n=nonce-1&dev=desk-2&name=Lab%20PC&os=linux&pk=&lan=" +
        encodeURIComponent(`127.0.0.1:${port}`) +
        "&cid=&cloud=";
      const field = await byLabel(b, "Pairing link");
      await field.setValue(link);
      await (await button(b, "Read the code")).click();
      await waitForText(b, "Let Lab PC (linux) sign in to your account?", 30_000);
      // The account's name as it stands now (the cloud's profile may have renamed it).
      const name = (await bodyText(b)).match(/Signed in as (.+)/)?.[1]?.trim();
      expect(scans).toEqual([
        "POST /qr/scan",
        JSON.stringify({ id: "wqr_other", nonce: "nonce-1", scanner_email: "phone@example.test", scanner_name: name }),
      ]);
      await (await button(b, "Allow sign-in")).click();
      await waitForText(b, "仅允许使用手机端扫码授权电脑登录", 30_000);
      expect(scans).toHaveLength(2);
    } finally {
      desk.close();
    }
  });
});
