// Ports for peers that must get the same one back when they start again (a host
// restarted on its port), chosen as tests/support/ports.hpp chooses them.
//
// A port from the kernel's ephemeral range could be taken at any moment by a
// socket bound to port 0 or by an outgoing connection, also while its peer is
// down, so these come from below that range (ip_local_port_range), where the
// kernel never picks one on its own. Each is reserved for the life of this
// process by an abstract unix socket named after it, the name the C++ tests
// use, so that parallel test processes never get the same number.
import { spawnSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:net";

function pool(): [number, number] {
  let [low, high] = [32768, 60999];
  try {
    const read = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (read.length === 2 && read.every(Number.isInteger)) [low, high] = read as [number, number];
  } catch {
    // the kernel's defaults
  }
  return low > 11000 ? [10000, low - 1] : [high + 1, 65535];
}

// Resolves once `server` listens (true) or failed to (false).
function listening(server: Server, listen: (s: Server) => void): Promise<boolean> {
  return new Promise((resolve) => {
    server.once("error", () => resolve(false));
    server.once("listening", () => resolve(true));
    listen(server);
  });
}

// The reservation of `port`, or none when another process holds it.
async function reserve(port: number): Promise<Server | null> {
  const holder = createServer();
  if (!(await listening(holder, (s) => s.listen({ path: `\0wevi-test-port-${port}` })))) return null;
  holder.unref();
  return holder;
}

async function freeForTcp(port: number): Promise<boolean> {
  const probe = createServer();
  if (!(await listening(probe, (s) => s.listen({ port, host: "0.0.0.0", exclusive: true })))) return false;
  await new Promise((r) => probe.close(r));
  return true;
}

function freeForUdp(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const probe = createSocket("udp4");
    probe.once("error", () => {
      probe.close();
      resolve(false);
    });
    probe.bind(port, "0.0.0.0", () => probe.close(() => resolve(true)));
  });
}

let next = process.pid * 7919;

// A port free for TCP and UDP right now, held for this process; pass it at once to the peer.
export async function testPort(): Promise<number> {
  const [first, last] = pool();
  const size = last - first + 1;
  for (let tried = 0; tried < size; ++tried) {
    const port = first + (next++ % size);
    const reservation = await reserve(port);
    if (!reservation) continue;
    // Someone outside the tests may still sit on it.
    if ((await freeForTcp(port)) && (await freeForUdp(port))) return port;
    reservation.close();
  }
  throw new Error(`no free port in ${first}-${last}`);
}

// Waits up to `timeoutMs` for TCP `port` to be free; what holds it when it stays taken (ss's
// listing of it, with the program where ss can name it), "" once it is free.
export async function holderOfTcpPort(port: number, timeoutMs: number): Promise<string> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await freeForTcp(port)) return "";
    if (Date.now() > deadline) {
      const ss = spawnSync("ss", ["-Hltnp", `sport = :${port}`], { encoding: "utf8" });
      return ss.stdout?.trim() || "a socket that is not listening, or not in this network namespace";
    }
    await new Promise((r) => setTimeout(r, 500));
  }
}
