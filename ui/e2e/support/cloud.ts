// Our test cloud (tests/support/cloud_fixture/cloud_fixture.py) on
// 127.0.0.1: its ready line read for the port, its replies scripted over
// stdin (each command awaited until acknowledged), its request log read.
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { program } from "./env";
import { Child } from "./processes";

export interface CloudRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
}

export interface Cloud {
  child: Child;
  base: string;
  // The key that signs its leases and certificates (hex).
  authorityKey: string;
  // A port where nothing listens, for a proxy that refuses every connection.
  refusedPort: number;
  script(command: Record<string, unknown>): Promise<Record<string, unknown>>;
  events(event: string): Record<string, unknown>[];
  requests(path: string): CloudRequest[];
  waitRequests(path: string, count: number, timeoutMs?: number): Promise<CloudRequest[]>;
  waitEvent(event: string, match: (e: Record<string, unknown>) => boolean, timeoutMs?: number): Promise<Record<string, unknown>>;
  stop(): Promise<void>;
}

const here = dirname(fileURLToPath(import.meta.url));

function fixturePath(): string {
  return program("WEVI_CLOUD_FIXTURE", join(here, "../../../tests/support/cloud_fixture/cloud_fixture.py"));
}

function lines(child: Child): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  for (const line of child.output().split("\n")) {
    if (!line.startsWith("{")) continue;
    try {
      out.push(JSON.parse(line) as Record<string, unknown>);
    } catch {
      // a line cut at the end of the output so far
    }
  }
  return out;
}

async function until<T>(what: string, child: Child, probe: () => T | undefined, timeoutMs: number): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = probe();
    if (got !== undefined) return got;
    if (child.exited !== null) throw new Error(`the test cloud ended before ${what}:\n${child.tail()}`);
    if (Date.now() > deadline) throw new Error(`the test cloud: no ${what} within ${timeoutMs} ms:\n${child.tail()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function startCloud(): Promise<Cloud> {
  const child = new Child("cloud_fixture", "python3", [fixturePath(), "--host", "127.0.0.1"]);
  try {
    const ready = await until(
      "ready line",
      child,
      () => lines(child).find((l) => l.event === "ready"),
      30_000,
    );
    let seq = 0;
    const events = (event: string) => lines(child).filter((l) => l.event === event);
    const requests = (path: string) => events("request").filter((r) => r.path === path) as unknown as CloudRequest[];
    return {
      child,
      base: `http://127.0.0.1:${ready.port as number}`,
      authorityKey: ready.authority_pubkey_hex as string,
      refusedPort: ready.refused_port as number,
      script: async (command) => {
        const mine = ++seq;
        child.proc.stdin!.write(`${JSON.stringify(command)}\n`);
        return until(`ack ${mine}`, child, () => events("ack").find((a) => a.seq === mine), 10_000);
      },
      events,
      requests,
      waitRequests: (path, count, timeoutMs = 60_000) =>
        until(`${count} requests to ${path}`, child, () => {
          const got = requests(path);
          return got.length >= count ? got : undefined;
        }, timeoutMs),
      waitEvent: (event, match, timeoutMs = 60_000) =>
        until(`event ${event}`, child, () => events(event).find(match), timeoutMs),
      stop: async () => {
        child.proc.stdin?.end();
        await child.stop();
      },
    };
  } catch (e) {
    await child.stop();
    throw e;
  }
}

// The nine-digit peer code of a device id, as every device derives it: the
// first eight bytes of the SHA-256 of the id (little-endian) reduced to nine digits.
export function peerCodeOf(deviceId: string): string {
  const digest = createHash("sha256").update(deviceId.trim(), "utf8").digest();
  return String((digest.readBigUInt64LE(0) % 900_000_000n) + 100_000_000n);
}

// A network profile a cloud sent before that gives a LAN probe its longest
// limit, at a revision above the built-in one that a host's welcome carries,
// so that it stays. A program's first connect goes to a host on loopback
// while both are still cold; on a sanitizer build on busy cores that can
// outlast the built-in 650 ms, after which the direct path counts as
// unreachable.
export const patientLanProbeProfile = { revision: 2, lan_probe_timeout_ms: 3000 };

// A data directory of a signed-out program holding the network profile
// `profile` ("dynamic_net_profile.json") as a cloud sent it before. The
// caller removes it.
export function dataDirWithNetProfile(profile: Record<string, unknown>, tag = "net-profile"): string {
  const dir = mkdtempSync(join(tmpdir(), `wevi-ui-${tag}-`));
  writeFileSync(join(dir, "dynamic_net_profile.json"), JSON.stringify(profile), { mode: 0o600 });
  return dir;
}

// A data directory of a program signed in to this cloud, as an earlier
// sign-in leaves it: its device id, the cloud's authority key and the saved
// session with a lease the cloud signed for this device; with `netProfile`,
// the network profile a cloud sent it before. The caller removes it.
export async function signedInDataDir(
  cloud: Cloud,
  userId: string,
  accessToken: string,
  options: { refreshToken?: string; netProfile?: Record<string, unknown> } = {},
): Promise<string> {
  const dir = options.netProfile
    ? dataDirWithNetProfile(options.netProfile, "signed-in")
    : mkdtempSync(join(tmpdir(), "wevi-ui-signed-in-"));
  const deviceId = `wcremote-${randomBytes(6).toString("hex")}`;
  writeFileSync(join(dir, "device-id.txt"), deviceId, { mode: 0o600 });
  writeFileSync(join(dir, "cloud_authority_pubkey.txt"), cloud.authorityKey, { mode: 0o600 });
  const signed = await cloud.script({ cmd: "sign_lease", public_key_hex: "ab".repeat(32), user_id: userId, device_id: deviceId });
  const session = { cloud_base_url: cloud.base, access_token: accessToken, refresh_token: options.refreshToken ?? "", lease: signed.lease };
  writeFileSync(join(dir, "cloud_session.json"), JSON.stringify(session, null, 2), { mode: 0o600 });
  return dir;
}
