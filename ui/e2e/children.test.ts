// What the real program hands on to a program it starts: with hosting on (the
// host's TCP and UDP ports, discovery and the frame socket open), a link opened
// from the page starts a test `xdg-open` on PATH that writes down the
// descriptors it was started with: its standard input, output and error and
// nothing else (no socket, pipe or file of the program's or its libraries').
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { invoke as invokeCommand, waitForText } from "./support/page";

let app: AppSession;
let bin: string;

const invoke = (command: string, args: Record<string, unknown>) => invokeCommand(app.browser, command, args);

beforeAll(async () => {
  bin = mkdtempSync(join(tmpdir(), "wevi-ui-children-bin-"));
  // A Python stand-in (a shell keeps descriptors of its own) that writes down
  // the descriptors it was started with.
  const opener = join(bin, "xdg-open");
  const listing = join(bin, "fds.txt");
  writeFileSync(
    opener,
    [
      "#!/usr/bin/python3",
      "import os",
      "held = []",
      'for fd in sorted(os.listdir("/proc/self/fd"), key=int):',
      "    try:",
      '        held.append(fd + " -> " + os.readlink("/proc/self/fd/" + fd))',
      "    except OSError:",
      "        pass  # the listing's own, closed by now",
      `with open(${JSON.stringify(listing + ".part")}, "w") as out:`,
      '    out.write("\\n".join(held) + "\\n")',
      `os.rename(${JSON.stringify(listing + ".part")}, ${JSON.stringify(listing)})`,
      "",
    ].join("\n"),
  );
  chmodSync(opener, 0o700);
  app = await startApp("children", { env: { PATH: `${bin}:${process.env.PATH}` } });
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

describe("a program the window starts", () => {
  it("holds none of the program's descriptors while hosting is on", async () => {
    const hosting = await invoke("resume_agent_hosting", {});
    expect(hosting.failure).toBeUndefined();
    await app.browser.waitUntil(
      async () => {
        const status = await invoke("get_agent_host_status", {});
        const view = typeof status.ok === "string" ? JSON.parse(status.ok) : status.ok;
        return (view as { listening?: boolean } | undefined)?.listening === true;
      },
      { timeout: 60_000, timeoutMsg: "hosting did not start" },
    );

    const opened = await invoke("open_external_url", { url: "https://example.test/help" });
    expect(opened.failure).toBeUndefined();
    const listing = join(bin, "fds.txt");
    await app.browser.waitUntil(async () => existsSync(listing), {
      timeout: 30_000,
      timeoutMsg: "xdg-open was not started",
    });
    // "3 -> socket:[123]", one a line
    const held = readFileSync(listing, "utf8")
      .split("\n")
      .map((line) => /^(\d+) -> (.*)$/.exec(line))
      .filter((m): m is RegExpExecArray => m !== null)
      .map((m) => ({ fd: Number(m[1]), target: m[2] }));
    expect(held.map((d) => d.fd)).toEqual(expect.arrayContaining([0, 1, 2]));
    const handedOn = held.filter((d) => d.fd > 2);
    expect(handedOn).toEqual([]);
  });
});
