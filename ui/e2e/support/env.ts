// Where the programs under test are (ctest passes their paths), and a
// private home for each test: WebKit, GTK, GStreamer and Mesa write there.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function program(variable: string, fallback?: string): string {
  const path = process.env[variable] ?? fallback;
  if (!path) throw new Error(`${variable} is not set (ctest sets it; see ui/e2e/register.cmake)`);
  return path;
}

export const programs = {
  app: () => program("WEVI_DRIVEN_APP"),
  // The program itself, for its command line.
  program: () => program("WEVI_PROGRAM"),
  hostFixture: () => program("WEVI_HOST_FIXTURE"),
  x11Recorder: () => program("WEVI_X11_RECORDER"),
  webdriver: () => program("WEVI_WEBKIT_WEBDRIVER", "/usr/bin/WebKitWebDriver"),
};

export interface Home {
  dir: string;
  env: Record<string, string>;
  // Ends what still runs in the home (endProcessesWithEnv), then removes it.
  remove(): void;
}

function sleepSync(ms: number): void {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// The processes (but this one) whose environment holds `entry` ("NAME=value").
export function processesWithEnv(entry: string): number[] {
  const first = Buffer.from(`${entry}\0`);
  const later = Buffer.from(`\0${entry}\0`);
  const found: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name) || Number(name) === process.pid) continue;
    let environ: Buffer;
    try {
      environ = readFileSync(`/proc/${name}/environ`);
    } catch {
      continue; // gone, or not ours
    }
    if (environ.indexOf(first) === 0 || environ.indexOf(later) >= 0) found.push(Number(name));
  }
  return found;
}

// Each of those processes as "pid state command line", for a report.
export function describeProcessesWithEnv(entry: string): string {
  const lines = processesWithEnv(entry).map((pid) => {
    try {
      const state = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[0];
      const command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim();
      return `${pid} ${state} ${command.slice(0, 200)}`;
    } catch {
      return `${pid} (gone)`;
    }
  });
  return lines.join("\n") || "(none)";
}

// Ends every process whose environment holds `entry` and waits up to
// 10 s for them to go. Stopping a driver or a program does not end what it started:
// the program a driver launched, its web processes and the session bus it launched
// itself outlive it, writing into the test's home, and would run on after the test.
export function endProcessesWithEnv(entry: string): void {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const found = processesWithEnv(entry);
    if (found.length === 0 || Date.now() > deadline) return;
    for (const pid of found) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    sleepSync(50);
  }
}

// A temp folder with HOME, the XDG folders and a data directory of its own.
export function privateHome(tag: string): Home {
  const dir = mkdtempSync(join(tmpdir(), `wevi-ui-${tag}-`));
  const env: Record<string, string> = {
    HOME: join(dir, "home"),
    XDG_CACHE_HOME: join(dir, "cache"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_RUNTIME_DIR: join(dir, "run"),
    WEVI_ZIVARA_DATA_DIR: join(dir, "wevi"),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const remove = () => {
    endProcessesWithEnv(`WEVI_ZIVARA_DATA_DIR=${env.WEVI_ZIVARA_DATA_DIR}`);
    rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  };
  return { dir, env, remove };
}

// The environment a child gets: ours (sanitizer settings included) with the given values on top.
export function childEnv(extra: Record<string, string>): NodeJS.ProcessEnv {
  const env = { ...process.env, ...extra };
  // Nothing of an outer session's bus or display leaks into the test's programs.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  return env;
}
