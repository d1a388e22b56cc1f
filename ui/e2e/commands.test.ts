// Every command the web UI can call has a body in the real program: the
// commands of a connected host, called for a host that is not connected,
// answer that, not that the build lacks them; the pointer lock is let go.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { invoke as invokeCommand, waitForText } from "./support/page";

let app: AppSession;

const invoke = (command: string, args: Record<string, unknown>) => invokeCommand(app.browser, command, args);

beforeAll(async () => {
  app = await startApp("commands");
  await waitForText(app.browser, "Connect to a device");
});

afterAll(async () => {
  await app?.stop();
});

const host = { hostId: "no-such-host", targetId: "display-0" };
const forHosts: [string, Record<string, unknown>][] = [
  ["detach_zivara_terminal", { ...host, termId: "t-1" }],
  ["rename_zivara_terminal", { ...host, termId: "t-1", customTitle: "build" }],
  ["check_zivara_terminal_environment", host],
  ["verify_zivara_terminal_access", { ...host, credential: "secret" }],
  ["open_zivara_local_terminal_co_view", { ...host, termId: "t-1" }],
  ["list_zivara_apps", host],
  ["capture_target_thumbnail", { ...host, maxWidth: 320 }],
  ["set_zivara_auto_clipboard", { hostId: host.hostId, enabled: true }],
  ["set_zivara_display_resolution", { ...host, width: 1280, height: 720 }],
  ["create_zivara_virtual_display", { hostId: host.hostId, width: 1280, height: 720 }],
  ["remove_zivara_virtual_display", host],
  ["bridge_zivara_oauth_callback", { ...host, callbackUrl: "http://127.0.0.1:8765/callback?code=x" }],
];

describe("the commands of a connected host", () => {
  it.each(forHosts)("%s says the host is not connected", async (command, args) => {
    const answer = await invoke(command, args);
    expect(answer.failure ?? "").not.toMatch(/UNAVAILABLE/);
    expect(answer.failure).toContain("no-such-host");
  });
});

describe("the native pointer lock", () => {
  it("is let go when nothing holds it", async () => {
    const answer = await invoke("set_native_pointer_lock", { locked: false });
    expect(answer.failure).toBeUndefined();
  });
});
