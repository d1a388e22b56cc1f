// The program under test in a WebDriver session: a private Xvfb, a private
// home, WebKitWebDriver (which starts the program, so the display and the
// home are in the driver's own environment) and a webdriverio client.
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

import { remote } from "webdriverio";

import { childEnv, describeProcessesWithEnv, privateHome, processesWithEnv, programs, type Home } from "./env";
import { appWindows } from "./page";
import { Child, waitUntil } from "./processes";
import { startSessionBus } from "./session_bus";
import { stacksOf } from "./stacks";
import { startXvfb, type Display } from "./xvfb";

export type Browser = WebdriverIO.Browser;

export interface AppSession {
  browser: Browser;
  display: Display;
  home: Home;
  driver: Child;
  stop(): Promise<void>;
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
  });
}

// WebKitWebDriver gives the program an inspector port that it found free and let go of; on a
// busy machine another process can take that port first, and the program, whose inspector
// server could not start, then never answers the driver's new session.
const inspectorPortTaken = "Failed to start remote inspector server";

class InspectorPortTaken extends Error {}

// Resolves true once the driver's output (the program's too) says the inspector port was
// taken, false once `settled()` (the session came or failed for another reason).
async function sawInspectorPortTaken(driver: Child, settled: () => boolean): Promise<boolean> {
  while (!settled()) {
    if (driver.output().includes(inspectorPortTaken)) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

type AppOptions = { size?: string; env?: Record<string, string>; args?: string[] };

// A start as a whole keeps within this, well inside the hooks' limit (vitest.webkit.config.ts):
// one that hangs fails with the step it was at, the threads' stacks and what the driver, the
// program and its display show, not with a bare hook timeout.
const startLimitMs = 150_000;

// `args` go to the program's command line (launch links, package files). A start whose
// inspector port was taken is made again, once, from a fresh home, display and driver.
export async function startApp(tag: string, options: AppOptions = {}): Promise<AppSession> {
  try {
    return await startAppOnce(tag, options);
  } catch (e) {
    if (!(e instanceof InspectorPortTaken)) throw e;
    return startAppOnce(tag, options);
  }
}

async function startAppOnce(tag: string, options: AppOptions): Promise<AppSession> {
  const home = privateHome(tag);
  const display = await startXvfb(options.size ?? "1280x1024x24", childEnv(home.env));
  const bus = await startSessionBus(home.dir, childEnv(home.env)).catch(async (e: Error) => {
    await display.stop();
    home.remove();
    throw e;
  });
  const env: NodeJS.ProcessEnv = {
    ...childEnv({ ...home.env, ...options.env, DISPLAY: display.name }),
    DBUS_SESSION_BUS_ADDRESS: bus.address,
  };
  const port = await freePort();
  const driver = new Child("WebKitWebDriver", programs.webdriver(), [`--port=${port}`], { env });
  const diagLog = join(env.WEVI_ZIVARA_DATA_DIR!, "diagnostics", "wevi-diag.log");
  driver.logs.push({ name: diagLog, tail: () => readFileSync(diagLog, "utf8").slice(-3000) });
  const stopAll = async () => {
    await driver.stop();
    await bus.stop();
    await display.stop();
    home.remove();
  };
  let step = "WebKitWebDriver to listen";
  let limitTimer: NodeJS.Timeout | undefined;
  const limit = new Promise<never>((_, reject) => {
    limitTimer = setTimeout(
      () => reject(new Error(`the program's start took over ${startLimitMs / 1000} s, waiting for ${step}`)),
      startLimitMs,
    );
  });
  const start = async (): Promise<AppSession> => {
    await waitUntil(
      "WebKitWebDriver to listen",
      async () => {
        if (driver.exited !== null) throw new Error(`WebKitWebDriver ended:\n${driver.tail()}`);
        return fetch(`http://127.0.0.1:${port}/status`).then(
          (r) => r.ok,
          () => false,
        );
      },
      30_000,
    );
    step = "the driver's new session (the program started by the driver, its inspector answering)";
    let settled = false;
    const session = remote({
      hostname: "127.0.0.1",
      port,
      path: "/",
      logLevel: "silent",
      // An element not there yet is waited for this long (webdriverio's own 5 s is short for
      // a page whose section draws after a call to the core, in the sanitizer build on 2 busy cores).
      waitforTimeout: 30_000,
      connectionRetryTimeout: 90_000,
      connectionRetryCount: 0,
      capabilities: {
        "wdio:enforceWebDriverClassic": true,
        "webkitgtk:browserOptions": { binary: programs.app(), args: options.args ?? [] },
      } as WebdriverIO.Capabilities,
    }).finally(() => {
      settled = true;
    });
    if (await sawInspectorPortTaken(driver, () => settled)) {
      session.catch(() => {});
      throw new InspectorPortTaken(`the program's inspector port was taken:\n${driver.tail()}`);
    }
    const browser = await session;
    // The session starts on whichever of the program's views the driver met first: it is moved
    // to the main window, the one a person sees first.
    const isMain = (url: string) => !url.includes("view=");
    step = "the program's main window";
    await waitUntil("the program's main window", async () => (await appWindows(browser, isMain)).length > 0, 60_000);
    const [mainWindow] = await appWindows(browser, isMain);
    await browser.switchToWindow(mainWindow!);
    return {
      browser,
      display,
      home,
      driver,
      stop: async () => {
        await browser.deleteSession().catch(() => {});
        await stopAll();
      },
    };
  };
  try {
    return await Promise.race([start(), limit]);
  } catch (e) {
    if (e instanceof InspectorPortTaken) {
      await stopAll();
      throw e;
    }
    // Read before the home goes: what runs in it (did the program start, and is it still
    // there?) and the program's own log.
    const running = describeProcessesWithEnv(`DISPLAY=${display.name}`);
    const stacks = stacksOf(processesWithEnv(`DISPLAY=${display.name}`), /^(driven_app|WebKitWebProces)/);
    const logs = driver.logTails();
    await stopAll();
    throw new Error(
      `${(e as Error).message}\n--- driver output ---\n${driver.tail()}${logs}\n--- running on its display ---\n${running}` +
        `\n--- their stacks ---\n${stacks}`,
    );
  } finally {
    clearTimeout(limitTimer);
  }
}
