// A private X server on a display number nobody else holds (the C++ tests' helper,
// tests/support/xvfb.hpp, says why at length): Xvfb's own choice (-displayfd alone) writes no
// lock file and takes the lowest number whose socket it can bind, so a server in another
// network namespace takes the same number and replaces the socket file in /tmp/.X11-unix.
// The number is reserved first by X's lock file "/tmp/.X<N>-lock" (made by link(2), which
// fails when it exists), taken only where no server answers on its sockets, far above the low
// numbers; Xvfb then starts on it and writes it to the pipe handed over as fd 3 once it accepts
// clients. -noreset: without it the server resets when its last client leaves, and the root
// colour set by xsetroot (which leaves at once) is gone before the host captures it.
import { linkSync, unlinkSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { Child } from "./processes";

export interface Display {
  name: string;
  server: Child;
  // Ends the server and gives its number back.
  stop(): Promise<void>;
}

const held = new Set<string>();
process.on("exit", () => {
  for (const lock of held) unlinkQuietly(lock);
});

function unlinkQuietly(path: string) {
  try {
    unlinkSync(path);
  } catch {
    // already gone
  }
}

// The lock file of `number`, made by this process; false when another holds it.
function takeLock(number: number): string | undefined {
  const lock = `/tmp/.X${number}-lock`;
  const draft = `/tmp/.wevi-X${number}-${process.pid}-lock`;
  writeFileSync(draft, `${String(process.pid).padStart(10)}\n`, { mode: 0o444 });
  try {
    linkSync(draft, lock);
  } catch {
    return undefined;
  } finally {
    unlinkQuietly(draft);
  }
  held.add(lock);
  return lock;
}

function releaseLock(lock: string) {
  held.delete(lock);
  unlinkQuietly(lock);
}

// True when a server accepts on this Unix socket ("\0…" is an abstract one).
function answers(path: string): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ path });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function runOn(number: number, size: string, env?: NodeJS.ProcessEnv): Promise<Child | undefined> {
  const server = new Child("Xvfb", "Xvfb", [`:${number}`, "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "pipe", "pipe", "pipe"],
    env,
  });
  const fd3 = server.proc.stdio[3] as NodeJS.ReadableStream;
  const ready = await new Promise<boolean>((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 20 s:\n${server.tail()}`)), 20_000);
    fd3.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (/\d+\s*\n/.test(text)) {
        clearTimeout(timer);
        resolve(true);
      }
    });
    // It ends at once when another server took the number's sockets meanwhile.
    server.proc.once("exit", () => {
      clearTimeout(timer);
      resolve(false);
    });
  }).catch(async (e) => {
    await server.stop();
    throw e;
  });
  return ready ? server : undefined;
}

export async function startXvfb(size = "1280x1024x24", env?: NodeJS.ProcessEnv): Promise<Display> {
  const first = 100;
  const count = 1000;
  const base = process.pid % count;
  for (let i = 0; i < count; ++i) {
    const number = first + ((base + i) % count);
    const lock = takeLock(number);
    if (!lock) continue;
    // A server that wrote no lock (one started with -displayfd) may hold the number.
    const socket = `/tmp/.X11-unix/X${number}`;
    if ((await answers(socket)) || (await answers(`\0${socket}`))) {
      releaseLock(lock);
      continue;
    }
    const server = await runOn(number, size, env).catch((e) => {
      releaseLock(lock);
      throw e;
    });
    if (!server) {
      releaseLock(lock);
      continue;
    }
    return {
      name: `:${number}`,
      server,
      stop: async () => {
        await server.stop();
        releaseLock(lock);
      },
    };
  }
  throw new Error("no free X display number between :100 and :1099");
}
