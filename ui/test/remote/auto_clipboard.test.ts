import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { RemoteApi } from "../../src/remote/api";
import { AutoClipboard, LOCAL_CLIPBOARD_MS } from "../../src/remote/auto_clipboard";
import { installMockBridge, type MockBridge } from "../support/mockBridge";

// This computer's clipboard as the mock holds it; the host's as the commands set it.
describe("the automatic clipboard", () => {
  let mock: MockBridge;
  let local: string;
  let failures: string[];
  let sync: AutoClipboard;
  const tick = () => vi.advanceTimersByTimeAsync(LOCAL_CLIPBOARD_MS);
  const sentToHost = () => mock.callsOf("set_zivara_clipboard").map((a) => a.text);

  beforeEach(() => {
    vi.useFakeTimers();
    mock = installMockBridge();
    local = "here before";
    failures = [];
    mock
      .on("set_zivara_auto_clipboard", null)
      .on("read_local_clipboard_text", () => local)
      .on("write_local_clipboard_text", (a) => {
        local = a.text as string;
        return null;
      })
      .on("set_zivara_clipboard", null);
    sync = new AutoClipboard(new RemoteApi("h1", "desk"), (d) => failures.push(d));
  });
  afterEach(() => {
    sync.halt();
    vi.useRealTimers();
  });

  it("sends text copied here once, takes the text at switch-on as known, and stops when off", async () => {
    await sync.start();
    expect(mock.callsOf("set_zivara_auto_clipboard")).toEqual([{ hostId: "h1", enabled: true }]);
    await tick();
    expect(sentToHost()).toEqual([]);
    local = "copied here";
    await tick();
    await tick();
    expect(sentToHost()).toEqual(["copied here"]);
    expect(mock.callsOf("set_zivara_clipboard")[0]).toEqual({ hostId: "h1", targetId: "desk", text: "copied here" });
    local = "";
    await tick();
    expect(sentToHost()).toEqual(["copied here"]);

    await sync.stop();
    expect(mock.callsOf("set_zivara_auto_clipboard")).toEqual([
      { hostId: "h1", enabled: true },
      { hostId: "h1", enabled: false },
    ]);
    local = "copied after";
    await tick();
    sync.hostCopied("pushed after");
    await tick();
    expect(sentToHost()).toEqual(["copied here"]);
    expect(local).toBe("copied after");
  });

  it("writes what the host copied here and does not send it back", async () => {
    await sync.start();
    sync.hostCopied("from the host");
    await tick();
    await tick();
    expect(mock.callsOf("write_local_clipboard_text")).toEqual([{ text: "from the host" }]);
    expect(sentToHost()).toEqual([]);
  });

  it("never sends the old text over the host's newer one", async () => {
    await sync.start();
    await tick();
    // A read of this computer's clipboard is under way when the host's text arrives.
    let release!: () => void;
    local = "old text here";
    mock.on("read_local_clipboard_text", () => new Promise((r) => (release = () => r("old text here"))));
    await tick();
    sync.hostCopied("newer on the host");
    release();
    await vi.advanceTimersByTimeAsync(0);
    mock.on("read_local_clipboard_text", () => local);
    await tick();
    expect(local).toBe("newer on the host");
    expect(sentToHost()).toEqual([]);
  });

  it("reports a failed step and goes on", async () => {
    await sync.start();
    mock.fail("read_local_clipboard_text", "CAPABILITY_UNSUPPORTED: no xclip");
    await tick();
    expect(failures).toEqual(["CAPABILITY_UNSUPPORTED: no xclip"]);
    mock.on("read_local_clipboard_text", () => "later");
    await tick();
    expect(sentToHost()).toEqual(["later"]);
  });

  it("switches a new session of the host on again, and leaves one alone while off", async () => {
    await sync.resume();
    expect(mock.callsOf("set_zivara_auto_clipboard")).toEqual([]);
    await sync.start();
    await sync.resume();
    expect(mock.callsOf("set_zivara_auto_clipboard")).toEqual([
      { hostId: "h1", enabled: true },
      { hostId: "h1", enabled: true },
    ]);
  });

  it("stays off when the host refuses the switch", async () => {
    mock.fail("set_zivara_auto_clipboard", "host 'h1' is not connected");
    await expect(sync.start()).rejects.toMatchObject({ message: "host 'h1' is not connected" });
    expect(sync.enabled).toBe(false);
    local = "copied";
    await tick();
    expect(sentToHost()).toEqual([]);
  });
});
