// Our test cloud (tests/support/cloud_fixture) on 127.0.0.1: its ready line
// read for the port, replies scripted through its stdin (each command waits
// for its acknowledgement), and the requests it logged.
import { fileURLToPath } from "node:url";

import { program } from "./env";
import { Child, waitUntil } from "./processes";

export interface LoggedRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
}

export interface Cloud {
  child: Child;
  port: number;
  base: string;
  // Sends one control command; resolves with its acknowledgement.
  control(command: Record<string, unknown>): Promise<Record<string, unknown>>;
  // The next request on `path` (with `method`) gets this reply.
  once(method: string, path: string, reply: Record<string, unknown>): Promise<void>;
  requests(path: string): LoggedRequest[];
  waitRequests(path: string, count: number, timeoutMs?: number): Promise<LoggedRequest[]>;
  stop(): Promise<void>;
}

const fixtureScript = () =>
  program(
    "WEVI_CLOUD_FIXTURE",
    fileURLToPath(new URL("../../../tests/support/cloud_fixture/cloud_fixture.py", import.meta.url)),
  );

function events(child: Child): Record<string, unknown>[] {
  return child
    .output()
    .split("\n")
    .filter((l) => l.startsWith("{"))
    .map((l) => {
      try {
        return JSON.parse(l) as Record<string, unknown>;
      } catch {
        return {};
      }
    });
}

export async function startCloud(): Promise<Cloud> {
  const child = new Child("cloud_fixture", "python3", [fixtureScript()]);
  let seq = 0;
  try {
    const m = await child.waitLine(/^\{"event":"ready","port":(\d+)/, 30_000);
    const port = Number(m[1]);
    const requests = (path: string) =>
      events(child).filter((e) => e.event === "request" && e.path === path) as unknown as LoggedRequest[];
    const control = async (command: Record<string, unknown>) => {
      const mine = ++seq;
      child.proc.stdin!.write(`${JSON.stringify(command)}\n`);
      await child.waitLine(new RegExp(`^\\{"event":"ack","seq":${mine}[,}]`), 10_000);
      return (events(child).find((e) => e.event === "ack" && e.seq === mine) ?? {}) as Record<string, unknown>;
    };
    return {
      child,
      port,
      base: `http://127.0.0.1:${port}`,
      control,
      once: async (method, path, reply) => {
        await control({ cmd: "reply", method, path, times: 1, ...reply });
      },
      requests,
      waitRequests: async (path, count, timeoutMs = 30_000) => {
        await waitUntil(`${count} request(s) on ${path}`, () => requests(path).length >= count, timeoutMs);
        return requests(path);
      },
      stop: () => child.stop(),
    };
  } catch (e) {
    await child.stop();
    throw e;
  }
}
