// The update section against the real program, whose update commands ask
// our test cloud (the test program's WEVI_E2E_UPDATE_BASE) and check update
// records with a key made here (WEVI_E2E_UPDATE_KEY): an installer offered
// without its signed record refused, nothing fetched or opened; offered with
// it, downloaded with the signed digest checked into the data directory's
// "updates" folder, made executable and handed to a test `xdg-open` on PATH.
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { startCloud, type Cloud } from "./support/cloud";
import { button, openSettingsWindow, waitForText } from "./support/page";

let cloud: Cloud;
let app: AppSession;
let bin: string;
const installer = randomBytes(8192);
const authority = generateKeyPairSync("ed25519");
// The raw 32-byte public key: the last 32 bytes of its DER form.
const authorityHex = authority.publicKey.export({ type: "spki", format: "der" }).subarray(-32).toString("hex");

// The installer's record signed over the text the program checks: the label,
// then product, kind, platform, channel, version, baseline, IPC level, minimal
// native version, address, digest, size, issue and expiry times.
function signedInstaller(url: string, bytes: Buffer) {
  const now = Date.now();
  const record = {
    id: "installer-1",
    product: "wevi-remote",
    kind: "full_installer",
    platform: "linux-x64",
    channel: "stable",
    version: "99.0.0",
    baseline_semver: "99.0.0",
    required_ipc_abi: 5,
    min_native_version: "",
    download_url: url,
    sha256_hex: createHash("sha256").update(bytes).digest("hex"),
    file_size_bytes: bytes.length,
    enabled: true,
    issued_at_ms: now - 1000,
    expires_at_ms: now + 3_600_000,
    signature_hex: "",
  };
  const text = [
    "wevi-client-ota-v1",
    record.product,
    record.kind,
    record.platform,
    record.channel,
    record.version,
    record.baseline_semver,
    record.required_ipc_abi,
    record.min_native_version,
    record.download_url,
    record.sha256_hex,
    record.file_size_bytes,
    record.issued_at_ms,
    record.expires_at_ms,
  ].join(":");
  record.signature_hex = sign(null, Buffer.from(text), authority.privateKey).toString("hex");
  return record;
}

beforeAll(async () => {
  cloud = await startCloud();
  bin = mkdtempSync(join(tmpdir(), "wevi-ui-updates-bin-"));
  // Records its arguments, one a line.
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nfor a in "$@"; do echo "$a"; done > '${join(bin, "opened.txt")}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o700);
  const source = join(bin, "setup.AppImage");
  writeFileSync(source, installer);
  await cloud.script({ cmd: "file", path: "/files/setup.AppImage", source, mode: "ranges" });
  const offer = {
    product: "wevi-remote",
    platform_slot: "linux-x64",
    authority_pubkey_hex: "",
    recommended_action: "full_installer",
    latest_full_version: "99.0.0",
    latest_full_url: `${cloud.base}/files/setup.AppImage`,
    latest_full_sha256: createHash("sha256").update(installer).digest("hex"),
    latest_full_size_bytes: installer.length,
    latest_full_file_name: "releases/setup.AppImage",
  };
  // The first answer offers the installer without its signed record, every later one with it.
  await cloud.script({ cmd: "reply", method: "GET", path: "/v1/releases/ota-manifest", json: offer, times: 1 });
  await cloud.script({
    cmd: "reply",
    method: "GET",
    path: "/v1/releases/ota-manifest",
    json: { ...offer, full_installer: signedInstaller(`${cloud.base}/files/setup.AppImage`, installer) },
  });
  app = await startApp("updates", {
    env: { PATH: `${bin}:${process.env.PATH}`, WEVI_E2E_UPDATE_BASE: cloud.base, WEVI_E2E_UPDATE_KEY: authorityHex },
  });
  await waitForText(app.browser, "Connect to a device");
  await openSettingsWindow(app.browser);
  await waitForText(app.browser, "Updates");
});

afterAll(async () => {
  await app?.stop();
  await cloud?.stop();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

describe("updates", () => {
  it("refuses an installer offered without its signed record", async () => {
    await (await button(app.browser, "Check for updates")).click();
    await waitForText(app.browser, "Version 99.0.0 is available.");
    await (await button(app.browser, "Update now")).click();
    await waitForText(app.browser, "OTA_UNSIGNED_INSTALLER");
    expect(cloud.requests("/files/setup.AppImage").length).toBe(0);
    expect(existsSync(join(app.home.env.WEVI_ZIVARA_DATA_DIR!, "updates", "setup.AppImage"))).toBe(false);
    expect(existsSync(join(bin, "opened.txt"))).toBe(false);
  });

  it("checks, downloads the installer and opens it", async () => {
    await (await button(app.browser, "Check for updates")).click();
    // The first case's offer is still on the page: wait for this check to reach the cloud and
    // answer (its button is enabled again) before reading what it found.
    await app.browser.waitUntil(async () => cloud.requests("/v1/releases/ota-manifest").length === 2, {
      timeout: 30_000,
      timeoutMsg: "the second check never asked the cloud",
    });
    await button(app.browser, "Check for updates");
    await waitForText(app.browser, "Version 99.0.0 is available.");
    await waitForText(app.browser, "A new release, opened with the system installer.");
    expect(cloud.requests("/v1/releases/ota-manifest").length).toBe(2);

    await (await button(app.browser, "Update now")).click();
    const file = join(app.home.env.WEVI_ZIVARA_DATA_DIR!, "updates", "setup.AppImage");
    await waitForText(app.browser, `The installer was opened: ${file}`);
    expect(readFileSync(file).equals(installer)).toBe(true);
    expect(statSync(file).mode & 0o777).toBe(0o755);
    // Its stand-in makes the file before it writes the line.
    await app.browser.waitUntil(async () => existsSync(join(bin, "opened.txt")) && readFileSync(join(bin, "opened.txt"), "utf8") !== "", {
      timeout: 30_000,
      timeoutMsg: "xdg-open was not started",
    });
    expect(readFileSync(join(bin, "opened.txt"), "utf8")).toBe(`${file}\n`);
    // The install reused the check a moment old.
    expect(cloud.requests("/v1/releases/ota-manifest").length).toBe(2);
  });
});
