import { beforeEach, describe, expect, it } from "vitest";

import { RemoteApi, T, transferTimeoutMs } from "../../src/remote/api";
import { installMockBridge, type MockBridge } from "../support/mockBridge";

const api = new RemoteApi("10.0.0.5:9000", "main_display");
const h = { hostId: "10.0.0.5:9000" };
const ht = { hostId: "10.0.0.5:9000", targetId: "main_display" };

// Each action, the one command it calls and its exact camelCase arguments.
const cases: [string, (a: RemoteApi) => unknown, string, Record<string, unknown>][] = [
  ["subscribe", (a) => a.subscribe(true), "subscribe_zivara_stream", { ...ht, preferH264: true }],
  ["unsubscribe", (a) => a.unsubscribe(), "unsubscribe_zivara_stream", h],
  ["frame ticket", (a) => a.frameTicket(), "issue_zivara_frame_ws_ticket", h],
  ["video ack", (a) => a.videoAck(9, 12), "send_zivara_video_ack", { ...h, ackedSeq: 9, renderDelayMs: 12, rxKbps: 0, jitterMs: 0 }],
  ["live metadata", (a) => a.liveMeta(4), "poll_zivara_live_meta", { ...h, sinceClipboardSeq: 4 }],
  ["quality", (a) => a.setQuality("balanced"), "set_zivara_stream_quality", { ...ht, preset: "balanced" }],
  ["cursor capture", (a) => a.setCursorCapture(true), "set_zivara_cursor_capture", { ...ht, captureCursor: true }],
  ["key frame", (a) => a.requestKeyframe(), "request_zivara_keyframe", h],
  ["close window", (a) => a.closeWindow(), "close_current_zivara_window", { ...h, disconnectHost: false }],
  ["disconnect", (a) => a.disconnect(), "disconnect_zivara_host", h],
  ["pointer lock", (a) => a.pointerLock(true), "set_native_pointer_lock", { locked: true }],
  ["pointer", (a) => a.pointer(false, 1, 100, 200), "send_zivara_pointer", { ...h, relative: false, buttons: 1, xOrDx: 100, yOrDy: 200 }],
  ["wheel", (a) => a.wheel(true, 0, -2), "send_zivara_wheel", { ...h, lineUnits: true, dx: 0, dy: -2 }],
  ["key", (a) => a.hidKey(4, true, 2), "send_zivara_hid_key", { ...h, usbHidUsage: 4, pressed: true, modifiers: 2 }],
  ["text", (a) => a.text("héllo"), "send_zivara_text", { ...h, text: "héllo" }],
  ["key combo", (a) => a.keyCombo("alt+tab"), "send_zivara_key_combo", { ...ht, combo: "alt+tab" }],
  ["release modifiers", (a) => a.releaseModifiers(), "release_zivara_modifiers", ht],
  ["set host clipboard", (a) => a.setRemoteClipboard("x"), "set_zivara_clipboard", { ...ht, text: "x" }],
  ["read host clipboard", (a) => a.getRemoteClipboard(), "get_zivara_clipboard", ht],
  ["read local clipboard", (a) => a.readLocalClipboard(), "read_local_clipboard_text", {}],
  ["write local clipboard", (a) => a.writeLocalClipboard("y"), "write_local_clipboard_text", { text: "y" }],
  ["display modes", (a) => a.displayModes(), "list_zivara_display_modes", ht],
  ["display resolution", (a) => a.setDisplayResolution(1024, 768), "set_zivara_display_resolution", { ...ht, width: 1024, height: 768 }],
  ["host targets", (a) => a.hostTargets(), "refresh_host_targets", h],
  ["add virtual display", (a) => a.createVirtualDisplay(800, 600), "create_zivara_virtual_display", { ...h, width: 800, height: 600 }],
  ["remove virtual display", (a) => a.removeVirtualDisplay("display-1"), "remove_zivara_virtual_display", { ...h, targetId: "display-1" }],
  ["open terminal", (a) => a.openTerminal(80, 24), "open_zivara_terminal", { ...ht, cols: 80, rows: 24 }],
  ["attach terminal", (a) => a.attachTerminal("T", 80, 24, 5), "attach_zivara_terminal", { ...ht, termId: "T", cols: 80, rows: 24, knownOffset: 5 }],
  ["list terminals", (a) => a.listTerminals(), "list_zivara_terminals", ht],
  ["close terminal", (a) => a.closeTerminal("T"), "close_zivara_terminal", { ...ht, termId: "T" }],
  ["rename terminal", (a) => a.renameTerminal("T", "build"), "rename_zivara_terminal", { ...ht, termId: "T", customTitle: "build" }],
  ["detach terminal", (a) => a.detachTerminal("T"), "detach_zivara_terminal", { ...ht, termId: "T" }],
  ["write terminal", (a) => a.writeTerminal(3, "aGk="), "write_zivara_terminal", { ...h, termNum: 3, dataBase64: "aGk=" }],
  ["resize terminal", (a) => a.resizeTerminal(3, 100, 30), "resize_zivara_terminal", { ...h, termNum: 3, cols: 100, rows: 30 }],
  ["poll terminal", (a) => a.pollTerminal(3), "poll_zivara_terminal_output", { ...h, termNum: 3 }],
  ["list host files", (a) => a.listRemote("/tmp"), "list_zivara_files", { ...ht, path: "/tmp" }],
  ["list local files", (a) => a.listLocal("/home"), "list_local_files", { path: "/home", includeHidden: true }],
  ["delete host file", (a) => a.deleteRemote("/tmp/a"), "delete_zivara_file", { ...ht, path: "/tmp/a" }],
  ["delete local file", (a) => a.deleteLocal("/home/a"), "delete_local_file", { path: "/home/a" }],
  ["host folder", (a) => a.createRemoteDir("/tmp/n"), "create_zivara_dir", { ...ht, path: "/tmp/n" }],
  ["local folder", (a) => a.createLocalDir("/home/n"), "create_local_dir", { path: "/home/n" }],
  ["pull", (a) => a.pull("/r/f", "/l", 10, "t1"), "pull_zivara_file_to_local", { ...ht, zivaraPath: "/r/f", localDir: "/l", transferId: "t1" }],
  ["push", (a) => a.push("/l/f", "/r", 10, "t2"), "push_local_file_to_zivara", { ...ht, filePath: "/l/f", destDir: "/r", transferId: "t2" }],
  ["cancel transfer", (a) => a.cancelTransfer("t2"), "cancel_zivara_file_transfer", { transferId: "t2" }],
  ["list forwards", (a) => a.listForwards(), "list_zivara_port_forwards", h],
  ["open forward", (a) => a.openForward("127.0.0.1", 22, 0, "ssh"), "open_zivara_port_forward", { ...ht, zivaraHost: "127.0.0.1", zivaraPort: 22, localPort: 0, label: "ssh" }],
  ["close forward", (a) => a.closeForward("f1"), "close_zivara_port_forward", { ...h, tunnelId: "f1" }],
];

describe("the remote views' commands", () => {
  let mock: MockBridge;
  beforeEach(() => (mock = installMockBridge()));

  it.each(cases)("%s calls exactly its command", (_what, act, command, args) => {
    const p = act(api);
    if (p instanceof Promise) p.catch(() => {});
    expect(mock.calls).toEqual([{ command, args }]);
  });

  it("polls frames through the bytes path", () => {
    api.pollFrame(7).catch(() => {});
    expect(mock.bytesCalls).toEqual([{ command: "poll_zivara_frame", body: { hostId: "10.0.0.5:9000", lastSeq: 7 } }]);
  });

  it("reports a failed command that nobody awaits", async () => {
    const failed: [string, string][] = [];
    const a = new RemoteApi("h", "t", (cmd, e) => failed.push([cmd, (e as Error).message]));
    mock.fail("send_zivara_text", "host 'h' disconnected");
    a.text("x");
    await new Promise((r) => setTimeout(r, 0));
    expect(failed).toEqual([["send_zivara_text", "host 'h' disconnected"]]);
  });

  it("gives a long transfer more time", () => {
    expect(transferTimeoutMs(0)).toBe(60_000);
    expect(transferTimeoutMs(50 << 20)).toBe(160_000);
    expect(T.quick).toBeLessThan(T.stream);
  });
});
