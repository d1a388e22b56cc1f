// Where the programs under test are (ctest passes their paths), and a
// private home for each test: WebKit, GTK, GStreamer and Mesa write there.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function program(variable: string, fallback?: string): string {
  const path = process.env[variable] ?? fallback;
  if (!path) throw new Error(`${variable} is not set (ctest sets it; see ui/e2e/register.cmake)`);
  return path;
}

export const programs = {
  app: () => program("WEVI_DRIVEN_APP"),
  hostFixture: () => program("WEVI_HOST_FIXTURE"),
  webdriver: () => program("WEVI_WEBKIT_WEBDRIVER", "/usr/bin/WebKitWebDriver"),
};

export interface Home {
  dir: string;
  env: Record<string, string>;
  remove(): void;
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
  // Retried: a child that is still ending (WebKit's helpers) may add a file meanwhile (ENOTEMPTY).
  return { dir, env, remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }) };
}

// The environment a child gets: ours (sanitizer settings included) with the given values on top.
export function childEnv(extra: Record<string, string>): NodeJS.ProcessEnv {
  const env = { ...process.env, ...extra };
  // Nothing of an outer session's bus or display leaks into the test's programs.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  return env;
}
