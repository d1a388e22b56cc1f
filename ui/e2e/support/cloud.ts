// The test cloud (tests/support/cloud_fixture) on 127.0.0.1: its ready line
// read, commands written to its stdin and acknowledged, its request and
// relay log read back by deadline. It also serves as a private node and a
// self-hosted relay (its "self_hosted" command).
import { createHash } from "node:crypto";

import { childEnv, program } from "./env";
import { Child } from "./processes";

export interface LoggedRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
}

type Event = Record<string, unknown> & { event?: string };

export class Cloud {
  readonly child: Child;
  port = 0;
  authorityKey = "";

  constructor() {
    this.child = new Child("cloud_fixture", "python3", [program("WEVI_CLOUD_FIXTURE")], { env: childEnv({}) });
  }

  async ready(): Promise<this> {
    const m = await this.child.waitLine(/^(\{"event":\s*"ready".*)$/, 30_000);
    const ready = JSON.parse(m[1]!) as { port: number; authority_pubkey_hex: string };
    this.port = ready.port;
    this.authorityKey = ready.authority_pubkey_hex;
    return this;
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  get wsUrl(): string {
    return `ws://127.0.0.1:${this.port}`;
  }

  // The fixture's events so far (from an offset of its output).
  events(from = 0): Event[] {
    const out: Event[] = [];
    for (const line of this.child.output().slice(from).split("\n")) {
      if (!line.startsWith("{")) continue;
      try {
        out.push(JSON.parse(line) as Event);
      } catch {
        // a line still being written
      }
    }
    return out;
  }

  requests(path: string): LoggedRequest[] {
    return this.events().filter((e) => e.event === "request" && e.path === path) as unknown as LoggedRequest[];
  }

  // One command, answered once the fixture acknowledged it.
  async command(cmd: Record<string, unknown>): Promise<Event> {
    const from = this.child.output().length;
    this.child.proc.stdin!.write(`${JSON.stringify(cmd)}\n`);
    const m = await this.child.waitLine(/^(\{"event":\s*"ack".*)$/, 30_000, from);
    return JSON.parse(m[1]!) as Event;
  }

  // The first event after `from` that `match` accepts.
  async waitEvent(what: string, match: (e: Event) => boolean, timeoutMs = 30_000, from = 0): Promise<Event> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const hit = this.events(from).find(match);
      if (hit) return hit;
      if (Date.now() > deadline) throw new Error(`cloud_fixture: no ${what} within ${timeoutMs} ms:\n${this.child.tail()}`);
      await this.child.waitLine(/./, Math.max(1, deadline - Date.now()), this.child.output().length).catch(() => {});
    }
  }

  stop(): Promise<void> {
    return this.child.stop();
  }
}

export function startCloud(): Promise<Cloud> {
  return new Cloud().ready();
}

// The nine-digit peer code of a device id, as every device derives it: the
// first eight bytes of the SHA-256 of the id (little-endian) reduced to nine digits.
export function peerCodeOf(deviceId: string): string {
  const digest = createHash("sha256").update(deviceId.trim(), "utf8").digest();
  return String((digest.readBigUInt64LE(0) % 900_000_000n) + 100_000_000n);
}
