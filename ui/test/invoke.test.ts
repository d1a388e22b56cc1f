import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setBridge } from "../src/ipc/bridge";
import { invoke, invokeBytes, InvokeError, isUnavailable } from "../src/ipc/invoke";
import { installMockBridge } from "./support/mockBridge";

describe("invoke", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("passes the command and its arguments as given and answers the value", async () => {
    const mock = installMockBridge().on("scan_lan_hosts", (a) => [a]);
    await expect(invoke("scan_lan_hosts", { timeoutMs: 10 }, 1000)).resolves.toEqual([{ timeoutMs: 10 }]);
    expect(mock.calls).toEqual([{ command: "scan_lan_hosts", args: { timeoutMs: 10 } }]);
  });

  it("fails with its own time-out, naming the command and the bound", async () => {
    installMockBridge().hang("connect_zivara_host");
    const call = invoke("connect_zivara_host", {}, 2500);
    const seen = call.catch((e) => e);
    await vi.advanceTimersByTimeAsync(2499);
    let settled = false;
    void call.then(
      () => (settled = true),
      () => (settled = true),
    );
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const e = (await seen) as InvokeError;
    expect(e).toBeInstanceOf(InvokeError);
    expect(e).toMatchObject({ kind: "timeout", command: "connect_zivara_host", timeoutMs: 2500 });
    expect(e.message).toContain("2500");
  });

  it.each([
    ["UNAVAILABLE: command x is not available in this build", "UNAVAILABLE", true],
    ["HOST_IDENTITY_MISMATCH: the host presents another key", "HOST_IDENTITY_MISMATCH", false],
    ["不能远程连接本机自身（已自动拦截自连死循环）", "", false],
    ["invalid args `hostId` for command `x`: missing", "", false],
  ])("keeps the command's error text %s", async (text, code, unavailable) => {
    installMockBridge().fail("x_command_name_", text);
    const e = (await invoke("x_command_name_", {}, 1000).catch((x) => x)) as InvokeError;
    expect(e.message).toBe(text);
    expect(e.kind).toBe("command");
    expect(e.code).toBe(code);
    expect(isUnavailable(e)).toBe(unavailable);
  });

  it("without the program's bridge every command is unavailable", async () => {
    setBridge(null);
    const e = await invoke("list_connected_hosts", {}, 1000).catch((x) => x);
    expect(isUnavailable(e)).toBe(true);
    const b = await invokeBytes("poll_zivara_frame", { hostId: "h", lastSeq: 0 }, 1000).catch((x) => x);
    expect(isUnavailable(b)).toBe(true);
  });
});
