// Our host (tests/support/host_fixture) on a private Xvfb whose root window
// is one solid colour, with a home of its own. Its ready line gives the
// port, the host id and the access code a controller may enter as the PIN.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { childEnv, privateHome, programs, type Home } from "./env";
import { testPort } from "./ports";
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
  // Ends the host at once (SIGKILL), as a crash does: no session is told.
  kill(): Promise<void>;
  // Starts the host again on the same display, data directory and port, as
  // hosting remembered brings it back; resolves once it listens.
  restart(): Promise<void>;
}

export interface HostOptions {
  color?: string;
  // The Xvfb screen ("1280x800x24" unless given); it is also the largest the host's screen may become.
  screen?: string;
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
  const display = await startXvfb(options.screen ?? "1280x800x24", childEnv(home.env));
  const env = childEnv({ ...home.env, DISPLAY: display.name });
  const set = spawnSync("xsetroot", ["-solid", options.color ?? "#2060a0"], { env, timeout: 10_000 });
  if (set.status !== 0) {
    await display.stop();
    home.remove();
    throw new Error(`xsetroot failed: ${set.stderr}`);
  }
  const args = ["--no-port-mapping", ...(options.lanDiscovery ? [] : ["--no-lan-discovery"]), ...(options.args ?? [])];
  const prefix = options.prefix ?? [];
  const spawnHost = (extra: string[]) => {
    const command = prefix.length ? prefix[0]! : programs.hostFixture();
    const all = prefix.length ? [...prefix.slice(1), programs.hostFixture(), ...extra, ...args] : [...extra, ...args];
    return new Child("host_fixture", command, all, { env });
  };
  const ready = async (child: Child) => {
    const m = await child.waitLine(/listening on \S+:(\d+) host_id=(\S+) fingerprint=\S+ code=(\S+)/, 60_000);
    return { port: Number(m[1]), hostId: m[2]!, code: m[3]! };
  };
  // A port of its own from below the ephemeral range: a restart finds it free again.
  const host: Host = {
    child: spawnHost(["--port", String(await testPort())]),
    display,
    home,
    port: 0,
    hostId: "",
    code: "",
    stop: async () => {
      await host.child.stop(10_000);
      await display.stop();
      home.remove();
    },
    kill: async () => {
      if (host.child.exited !== null) return;
      const ended = new Promise<void>((resolve) => host.child.proc.once("exit", () => resolve()));
      host.child.signal("SIGKILL");
      await ended;
    },
    restart: async () => {
      host.child = spawnHost(["--port", String(host.port)]);
      const again = await ready(host.child);
      if (again.hostId !== host.hostId || again.port !== host.port)
        throw new Error(`the host came back as ${again.hostId} on ${again.port}, not ${host.hostId} on ${host.port}`);
      host.code = again.code;
    },
  };
  try {
    Object.assign(host, await ready(host.child));
    return host;
  } catch (e) {
    await host.stop();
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
