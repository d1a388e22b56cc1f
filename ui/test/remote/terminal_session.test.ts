import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { RemoteApi } from "../../src/remote/api";
import { POLL_IDLE_MS, TerminalSession } from "../../src/remote/terminal_session";
import { installMockBridge, type MockBridge } from "../support/mockBridge";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const text = (b: Uint8Array) => Buffer.from(b).toString("utf8");

function setup(mock: MockBridge) {
  const written: string[] = [];
  const resets: number[] = [];
  const exits: [number | null, string | null][] = [];
  const errors: unknown[] = [];
  const s = new TerminalSession(
    new RemoteApi("h1", "desk"),
    { write: (b) => written.push(text(b)), reset: () => resets.push(written.length) },
    { onExit: (c, r) => exits.push([c, r]), onError: (e) => errors.push(e) },
  );
  return { s, written, resets, exits, errors, mock };
}

const attached = (mode: string, payload: string, num = 3) => ({
  summary: { term_id: "T-1" },
  term_num: num,
  hydrate_mode: mode,
  payload_base64: payload,
});

describe("a terminal on the host", () => {
  let mock: MockBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    mock = installMockBridge();
  });
  afterEach(() => vi.useRealTimers());

  it("opens with the screen's size, then shows the polled output", async () => {
    const outputs = [b64("$ "), "", b64("hello\r\n")];
    mock.on("open_zivara_terminal", attached("delta", ""));
    mock.on("poll_zivara_terminal_output", () => ({
      data_base64: outputs.shift() ?? "",
      latest_offset: 9,
      exit_code: null,
      exit_reason: null,
    }));
    const t = setup(mock);
    await t.s.open(100, 30);
    expect(mock.callsOf("open_zivara_terminal")).toEqual([{ hostId: "h1", targetId: "desk", cols: 100, rows: 30 }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.written).toEqual(["$ ", "hello\r\n"]);
    expect(mock.callsOf("poll_zivara_terminal_output")[0]).toEqual({ hostId: "h1", termNum: 3 });
    expect(t.s.latestOffset).toBe(9);
  });

  it("polls with one poll in flight, and slows down while nothing comes", async () => {
    let answer: (v: unknown) => void = () => {};
    mock.on("open_zivara_terminal", attached("delta", ""));
    mock.on("poll_zivara_terminal_output", () => new Promise((r) => (answer = r)));
    const t = setup(mock);
    await t.s.open(80, 24);
    await vi.advanceTimersByTimeAsync(500);
    expect(mock.callsOf("poll_zivara_terminal_output")).toHaveLength(1);
    const empty = { data_base64: "", latest_offset: null, exit_code: null, exit_reason: null };
    mock.on("poll_zivara_terminal_output", empty);
    answer(empty);
    await vi.advanceTimersByTimeAsync(10 * POLL_IDLE_MS);
    const n = mock.callsOf("poll_zivara_terminal_output").length;
    expect(n).toBeGreaterThan(5);
    expect(n).toBeLessThanOrEqual(16); // idle polls come at most every POLL_IDLE_MS
  });

  it("sends typed input as base64 of its UTF-8 bytes, and sizes only when they change", async () => {
    mock.on("open_zivara_terminal", attached("delta", "", 7));
    mock.on("poll_zivara_terminal_output", { data_base64: "", latest_offset: null, exit_code: null, exit_reason: null });
    mock.on("write_zivara_terminal", null);
    mock.on("resize_zivara_terminal", null);
    const t = setup(mock);
    await t.s.open(80, 24);
    t.s.input("echo 终端\r");
    t.s.inputBinary("\x1b[M\xff");
    t.s.resize(80, 24);
    t.s.resize(120, 40);
    t.s.resize(120, 40);
    expect(mock.callsOf("write_zivara_terminal")).toEqual([
      { hostId: "h1", termNum: 7, dataBase64: b64("echo 终端\r") },
      { hostId: "h1", termNum: 7, dataBase64: Buffer.from([0x1b, 0x5b, 0x4d, 0xff]).toString("base64") },
    ]);
    expect(mock.callsOf("resize_zivara_terminal")).toEqual([{ hostId: "h1", termNum: 7, cols: 120, rows: 40 }]);
  });

  it("reports the exit code once and stops polling", async () => {
    mock.on("open_zivara_terminal", attached("delta", ""));
    mock.on("poll_zivara_terminal_output", {
      data_base64: b64("bye\r\n"),
      latest_offset: 5,
      exit_code: 3,
      exit_reason: "exited",
    });
    const t = setup(mock);
    await t.s.open(80, 24);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.exits).toEqual([[3, "exited"]]);
    expect(t.written).toEqual(["bye\r\n"]);
    expect(mock.callsOf("poll_zivara_terminal_output")).toHaveLength(1);
    t.s.input("x");
    expect(mock.callsOf("write_zivara_terminal")).toEqual([]);
  });

  it("repaints from a screen snapshot on attach, and passes the offset it already has", async () => {
    mock.on("attach_zivara_terminal", attached("vt_snapshot", b64("\x1b[2Jprompt$ ")));
    mock.on("poll_zivara_terminal_output", { data_base64: "", latest_offset: null, exit_code: null, exit_reason: null });
    const t = setup(mock);
    await t.s.attach("T-1", 90, 20, 4096);
    expect(mock.callsOf("attach_zivara_terminal")).toEqual([
      { hostId: "h1", targetId: "desk", termId: "T-1", cols: 90, rows: 20, knownOffset: 4096 },
    ]);
    expect(t.resets).toEqual([0]);
    expect(t.written).toEqual(["\x1b[2Jprompt$ "]);
  });

  it("keeps polling after a failed poll and reports the failure", async () => {
    let first = true;
    mock.on("open_zivara_terminal", attached("delta", ""));
    mock.on("poll_zivara_terminal_output", () => {
      if (first) {
        first = false;
        return Promise.reject("disconnected");
      }
      return { data_base64: b64("ok"), latest_offset: 2, exit_code: null, exit_reason: null };
    });
    const t = setup(mock);
    await t.s.open(80, 24);
    await vi.advanceTimersByTimeAsync(POLL_IDLE_MS + 50);
    expect(String((t.errors[0] as Error).message)).toBe("disconnected");
    expect(t.written).toContain("ok");
    t.s.stop();
  });
});
