// Two network namespaces joined by a veth (a: 10.77.0.1/24, b: 10.77.0.2/24),
// loopback up, default routes to each other; named after this process so
// parallel runs never meet. Removing them ends what still runs inside.
import { execFileSync, spawnSync } from "node:child_process";

export function netnsUnavailable(): string | null {
  if (process.getuid?.() !== 0) return "needs root to create network namespaces";
  if (spawnSync("ip", ["-V"]).status !== 0) return "the ip tool (iproute2) is missing";
  return null;
}

function ip(...args: string[]) {
  execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"], timeout: 10_000 });
}

export class NetnsPair {
  readonly a: string;
  readonly b: string;
  readonly addrA = "10.77.0.1";
  readonly addrB = "10.77.0.2";

  constructor(tag: string) {
    this.a = `wzui${tag}${process.pid}a`;
    this.b = `wzui${tag}${process.pid}b`;
    this.remove();
    ip("netns", "add", this.a);
    ip("netns", "add", this.b);
    const va = `${this.a.slice(-6)}v`;
    const vb = `${this.b.slice(-6)}v`;
    ip("link", "add", va, "type", "veth", "peer", "name", vb);
    ip("link", "set", va, "netns", this.a);
    ip("link", "set", vb, "netns", this.b);
    for (const [ns, dev, addr] of [
      [this.a, va, this.addrA],
      [this.b, vb, this.addrB],
    ] as const) {
      ip("-n", ns, "link", "set", "lo", "up");
      ip("-n", ns, "addr", "add", `${addr}/24`, "dev", dev);
      ip("-n", ns, "link", "set", dev, "up");
      ip("-n", ns, "route", "add", "default", "dev", dev);
    }
  }

  exec(ns: string): string[] {
    return ["ip", "netns", "exec", ns];
  }

  remove(): void {
    for (const ns of [this.a, this.b]) {
      const pids = spawnSync("ip", ["netns", "pids", ns], { encoding: "utf8" }).stdout?.split(/\s+/).filter(Boolean) ?? [];
      for (const pid of pids) spawnSync("kill", ["-KILL", pid]);
      spawnSync("ip", ["netns", "del", ns]);
    }
  }
}
