// A session bus of the test's own, as every desktop session has one. Without it the
// program's toolkit launched one through the X display (D-Bus autolaunch) at its start; on
// a machine starting many tests at once, one such start never showed its window, stuck
// before it in a bus call that has no time limit. The bus listens in the test's home and
// ends with the test.
import { Child } from "./processes";

export interface SessionBus {
  address: string;
  stop(): Promise<void>;
}

export async function startSessionBus(dir: string, env: NodeJS.ProcessEnv): Promise<SessionBus> {
  const daemon = new Child(
    "dbus-daemon",
    "dbus-daemon",
    ["--session", "--nofork", "--nopidfile", "--nosyslog", `--address=unix:dir=${dir}`, "--print-address=1"],
    { env },
  );
  try {
    const [address] = await daemon.waitLine(/^unix:\S+/, 30_000);
    return { address, stop: () => daemon.stop() };
  } catch (e) {
    await daemon.stop();
    throw e;
  }
}
