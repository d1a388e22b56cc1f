// Our host (tests/support/host_fixture) on a private Xvfb whose root window
// is one solid colour, with a home of its own. Its ready line gives the
// port, the host id and the access code a controller may enter as the PIN.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { childEnv, privateHome, programs, type Home } from "./env";
import { Child } from "./processes";
import { startXvfb, type Display } from "./xvfb";

export interface Host {
  child: Child;
  display: Display;
  home: Home;
  port: number;
  hostId: string;
  code: string;
  stop(): Promise<void>;
}

export interface HostOptions {
  color?: string;
  lanDiscovery?: boolean;
  // Runs the host under this prefix (for example ["ip", "netns", "exec", ns]).
  prefix?: string[];
  // Further arguments of host_fixture (for example its cloud mesh agent's).
  args?: string[];
  // The host's security settings ("host_security.json" in its data directory), as its user set them.
  settings?: Record<string, unknown>;
}

export async function startHost(tag: string, options: HostOptions = {}): Promise<Host> {
  const home = privateHome(`host-${tag}`);
  if (options.settings) {
    const data = home.env.WEVI_ZIVARA_DATA_DIR!;
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(join(data, "host_security.json"), JSON.stringify(options.settings), { mode: 0o600 });
  }
  const display = await startXvfb("1280x800x24", childEnv(home.env));
  const env = childEnv({ ...home.env, DISPLAY: display.name });
  const set = spawnSync("xsetroot", ["-solid", options.color ?? "#2060a0"], { env, timeout: 10_000 });
  if (set.status !== 0) {
    await display.server.stop();
    home.remove();
    throw new Error(`xsetroot failed: ${set.stderr}`);
  }
  const args = ["--no-port-mapping", ...(options.lanDiscovery ? [] : ["--no-lan-discovery"]), ...(options.args ?? [])];
  const prefix = options.prefix ?? [];
  const command = prefix.length ? prefix[0]! : programs.hostFixture();
  const all = prefix.length ? [...prefix.slice(1), programs.hostFixture(), ...args] : args;
  const child = new Child("host_fixture", command, all, { env });
  const stop = async () => {
    await child.stop(10_000);
    await display.server.stop();
    home.remove();
  };
  try {
    const m = await child.waitLine(/listening on \S+:(\d+) host_id=(\S+) fingerprint=\S+ code=(\S+)/, 60_000);
    return { child, display, home, port: Number(m[1]), hostId: m[2]!, code: m[3]!, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The host as a mesh directory lists it: on loopback, asking for its PIN.
export function meshNodeOf(host: Host, userId: string, displayName: string, lastSeenMs = Date.now()) {
  return {
    device_id: host.hostId,
    user_id: userId,
    display_name: displayName,
    os_platform: "linux",
    node_kind: "linux_desktop",
    online: true,
    wrp_port: host.port,
    lan_addrs: [`127.0.0.1:${host.port}`],
    wan_addrs: [],
    requires_pin: true,
    targets: [],
    last_seen_ms: lastSeenMs,
  };
}
