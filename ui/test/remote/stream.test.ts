import { beforeEach, describe, expect, it } from "vitest";

import { RemoteApi } from "../../src/remote/api";
import type { BegunStream } from "../../src/remote/begun_stream";
import type { PaintSurface } from "../../src/remote/painter";
import {
  FIRST_FRAME_MARK,
  FIRST_PICTURE_MARK,
  PROBE_AFTER_MS,
  SOCKET_ATTEMPTS,
  STREAM_START_MARK,
  StreamController,
  SUBSCRIBED_MARK,
  type StreamStatus,
} from "../../src/remote/stream";
import { installMockBridge, type MockBridge } from "../support/mockBridge";
import { FakeSocket, stillPacket } from "./fake_socket";

const settle = () => new Promise((r) => setTimeout(r, 0));

// `h264` is the probe's answer; `wait`, the stream's timer (by default one that ends at once).
// `begun`, a first subscription and ticket the page asked before the screen was laid out.
function setup(
  mock: MockBridge,
  h264: boolean,
  wait: (ms: number) => Promise<void> = async () => {},
  begun?: BegunStream,
) {
  let probes = 0;
  const statuses: StreamStatus[] = [];
  const painted: string[] = [];
  const sizes: string[] = [];
  const frames: (() => void)[] = [];
  let paintedEvents = 0;
  const surface: PaintSurface = {
    resize: () => {},
    putRgba: (rgba, w, h) => painted.push(`${w}x${h}:${rgba[0]}`),
    putRgbaAt: (rgba, x, y, w, h) => painted.push(`box ${w}x${h} at ${x},${y}:${rgba[0]}`),
    fillAt: (rgba, x, y, w, h) => painted.push(`fill ${w}x${h} at ${x},${y}:${rgba[0]}`),
    drawVideoFrame: () => {},
  };
  const s = new StreamController(
    new RemoteApi("h1", "desk"),
    surface,
    {
      onStatus: (st) => statuses.push(st),
      onFrameSize: (w, h) => sizes.push(`${w}x${h}`),
      onCursor: () => {},
      onPainted: () => paintedEvents++,
    },
    {
      openSocket: FakeSocket.open,
      decoderSupported: async () => {
        probes++;
        return h264;
      },
      wait,
      schedule: (cb) => frames.push(cb),
      begun,
    },
  );
  const paint = () => frames.splice(0).forEach((cb) => cb());
  return { s, statuses, painted, sizes, paint, mock, paintedEvents: () => paintedEvents, probes: () => probes };
}

describe("a window's live stream", () => {
  let mock: MockBridge;
  beforeEach(() => {
    performance.clearMarks();
    FakeSocket.opened = [];
    mock = installMockBridge();
    mock.on("subscribe_zivara_stream", null).on("unsubscribe_zivara_stream", null);
  });

  it.each([true, false])(
    "subscribes at once without H.264 and asks whether this view decodes it after the first picture (%s)",
    async (h264) => {
      mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
      const preferred = () => mock.callsOf("subscribe_zivara_stream").map((c) => c.preferH264);
      const t = setup(mock, h264, () => new Promise(() => {}));
      const started = t.s.start();
      await settle();
      expect(preferred()).toEqual([false]);
      expect(t.probes()).toBe(0);
      const ws = FakeSocket.opened[0];
      ws.serverOpens();
      ws.serverSends(stillPacket(1, 1, 1, [5, 5, 5, 255]));
      t.paint();
      await started;
      expect(t.probes()).toBe(1);
      expect(preferred()).toEqual(h264 ? [false, true] : [false]);
      expect(FakeSocket.opened).toHaveLength(1);
      await t.s.stop();
    },
  );

  it("asks once its wait is over when no picture came, and not at all once stopped", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const waited: number[] = [];
    const t = setup(mock, true, async (ms) => {
      waited.push(ms);
    });
    await t.s.start();
    expect(waited).toEqual([PROBE_AFTER_MS]);
    expect(t.probes()).toBe(1);
    expect(mock.callsOf("subscribe_zivara_stream").map((c) => c.preferH264)).toEqual([false, true]);
    await t.s.stop();

    let over: () => void = () => {};
    const stopped = setup(mock, true, () => new Promise((r) => (over = r)));
    const started = stopped.s.start();
    await settle();
    await stopped.s.stop();
    over();
    await started;
    expect(stopped.probes()).toBe(0);
    expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(3);
  });

  it("paints the frames of the socket its ticket opened, and acknowledges them there", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false);
    await t.s.start();
    expect(mock.callsOf("issue_zivara_frame_ws_ticket")).toEqual([{ hostId: "h1" }]);
    const ws = FakeSocket.opened[0];
    ws.serverOpens();
    // A cursor state carries no picture: the first picture's mark waits for the still.
    ws.serverSends(new Uint8Array([0x08, 2, 1, 0, 0, 0, 0]));
    expect(performance.getEntriesByName(FIRST_PICTURE_MARK)).toHaveLength(0);
    ws.serverSends(stillPacket(2, 1, 7, [10, 20, 30, 255]));
    ws.serverSends(stillPacket(2, 1, 8, [11, 20, 30, 255]));
    t.paint();
    expect(t.painted).toEqual(["2x1:10", "2x1:11"]);
    // The way to the first picture is marked once per step, in its order.
    const marks = [STREAM_START_MARK, SUBSCRIBED_MARK, FIRST_PICTURE_MARK, FIRST_FRAME_MARK];
    const entries = marks.map((name) => performance.getEntriesByName(name, "mark"));
    expect(entries.map((e) => e.length)).toEqual([1, 1, 1, 1]);
    const times = entries.map((e) => e[0].startTime);
    expect(times).toEqual([...times].sort((a, b) => a - b));
    expect(t.sizes).toEqual(["2x1"]);
    expect(t.statuses).toEqual(["starting", "live"]);
    expect([(ws.sent[1] as Uint8Array)[1], (ws.sent[2] as Uint8Array)[1]]).toEqual([7, 8]);
    await t.s.stop();
    expect(ws.closed).toBe(true);
    expect(mock.callsOf("unsubscribe_zivara_stream")).toEqual([{ hostId: "h1" }]);
  });

  it("polls for frames when no frame socket can be had", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 0, ticket: "" });
    const packets = [stillPacket(1, 1, 3, [99, 0, 0, 255])];
    mock.on("poll_zivara_frame", () => packets.shift() ?? new Promise(() => {}));
    mock.on("send_zivara_video_ack", null);
    const t = setup(mock, false);
    await t.s.start();
    await settle();
    t.paint();
    expect(t.statuses).toEqual(["starting", "polling"]);
    expect(mock.bytesCalls[0]).toEqual({ command: "poll_zivara_frame", body: { hostId: "h1", lastSeq: 0 } });
    expect(mock.bytesCalls[1]).toEqual({ command: "poll_zivara_frame", body: { hostId: "h1", lastSeq: 3 } });
    expect(t.painted).toEqual(["1x1:99"]);
    expect(mock.callsOf("send_zivara_video_ack")).toEqual([
      { hostId: "h1", ackedSeq: 3, renderDelayMs: expect.any(Number), rxKbps: 0, jitterMs: 0 },
    ]);
    await t.s.stop();
  });

  it(`opens a new socket after one ends, and polls after ${SOCKET_ATTEMPTS} that brought nothing`, async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    mock.on("poll_zivara_frame", () => new Promise(() => {}));
    const t = setup(mock, false);
    await t.s.start();
    for (let i = 0; i < SOCKET_ATTEMPTS; i++) {
      FakeSocket.opened[i].serverCloses();
      await settle();
    }
    expect(FakeSocket.opened).toHaveLength(SOCKET_ATTEMPTS);
    expect(mock.callsOf("issue_zivara_frame_ws_ticket")).toHaveLength(SOCKET_ATTEMPTS);
    expect(t.statuses.at(-1)).toBe("polling");
    await t.s.stop();
  });

  it("keeps using sockets while each one brings frames before it ends", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false);
    await t.s.start();
    for (let i = 0; i < SOCKET_ATTEMPTS + 2; i++) {
      const ws = FakeSocket.opened[i];
      ws.serverOpens();
      ws.serverSends(stillPacket(1, 1, i + 1, [1, 1, 1, 255]));
      ws.serverCloses();
      await settle();
    }
    expect(t.statuses).not.toContain("polling");
    await t.s.stop();
  });

  it("opens its frame socket while the subscription is asked, and says Live once the host has answered", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    let answer: (v: null) => void = () => {};
    mock.on("subscribe_zivara_stream", () => new Promise((r) => (answer = r)));
    const t = setup(mock, false);
    const started = t.s.start();
    await settle();
    expect(FakeSocket.opened).toHaveLength(1);
    const ws = FakeSocket.opened[0];
    ws.serverOpens();
    expect(ws.sent[0]).toBe(JSON.stringify({ op: "auth", ticket: "k".repeat(32) }));
    expect(t.statuses).toEqual(["starting"]);
    answer(null);
    await started;
    expect(t.statuses).toEqual(["starting", "live"]);
    await t.s.stop();
  });

  it("takes the subscription and ticket the page began, asking for neither again", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5001, ticket: "n".repeat(32) });
    const ticket = Promise.resolve({ port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false, async () => {}, { subscribed: Promise.resolve(null), ticket });
    await t.s.start();
    expect(mock.callsOf("subscribe_zivara_stream")).toEqual([]);
    expect(mock.callsOf("issue_zivara_frame_ws_ticket")).toEqual([]);
    const ws = FakeSocket.opened[0];
    expect(ws.url).toBe("ws://127.0.0.1:5000/");
    ws.serverOpens();
    expect(ws.sent[0]).toBe(JSON.stringify({ op: "auth", ticket: "k".repeat(32) }));
    expect(t.statuses).toEqual(["starting", "live"]);
    // A socket after this one asks for a ticket of its own.
    ws.serverCloses();
    await settle();
    expect(FakeSocket.opened.map((s) => s.url)).toEqual(["ws://127.0.0.1:5000/", "ws://127.0.0.1:5001/"]);
    await t.s.stop();
  });

  it("reports a begun subscription the host refused", async () => {
    const refused = Promise.reject(new Error("host 'h1' is not connected"));
    const begun = { subscribed: refused, ticket: Promise.resolve({ port: 5000, ticket: "k".repeat(32) }) };
    const t = setup(mock, false, async () => {}, begun);
    await t.s.start();
    expect(t.statuses).toEqual(["starting", "failed"]);
    expect(FakeSocket.opened.map((ws) => ws.closed)).toEqual([true]);
  });

  it("reports a subscription the host refused and closes the socket opened beside it", async () => {
    mock.fail("subscribe_zivara_stream", "host 'h1' is not connected");
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false);
    await t.s.start();
    await settle();
    expect(t.statuses).toEqual(["starting", "failed"]);
    expect(mock.callsOf("issue_zivara_frame_ws_ticket")).toEqual([{ hostId: "h1" }]);
    expect(FakeSocket.opened.map((ws) => ws.closed)).toEqual([true]);
    expect(mock.bytesCalls).toEqual([]);
  });

  it("tells of each picture painted, not of each frame received", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false);
    await t.s.start();
    const ws = FakeSocket.opened[0];
    ws.serverOpens();
    // Three frames within one animation frame: the first is painted, the newest waits, the middle one is replaced.
    for (const seq of [1, 2, 3]) ws.serverSends(stillPacket(1, 1, seq, [seq, 0, 0, 255]));
    expect(t.paintedEvents()).toBe(1);
    t.paint();
    expect(t.painted).toEqual(["1x1:1", "1x1:3"]);
    expect(t.paintedEvents()).toBe(2);
    await t.s.stop();
  });

  it("subscribes the host's new client on a resume and keeps its frame socket", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false);
    await t.s.start();
    const ws = FakeSocket.opened[0];
    ws.serverOpens();
    await t.s.resume();
    expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(2);
    expect(FakeSocket.opened).toEqual([ws]);
    expect(ws.closed).toBe(false);
    ws.serverSends(stillPacket(1, 1, 1, [5, 0, 0, 255]));
    expect(t.painted).toEqual(["1x1:5"]);
    // Starting again until the new client is subscribed: no "Live" over a session that carries nothing yet.
    expect(t.statuses).toEqual(["starting", "live", "starting", "live"]);
    await t.s.stop();
  });

  it("starts polling afresh on a resume, since the new client numbers its frames anew", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 0, ticket: "" });
    const packets = [stillPacket(1, 1, 40, [1, 0, 0, 255])];
    mock.on("poll_zivara_frame", () => packets.shift() ?? new Promise(() => {}));
    mock.on("send_zivara_video_ack", null);
    const t = setup(mock, false);
    await t.s.start();
    await settle();
    expect(mock.bytesCalls.map((c) => (c.body as { lastSeq: number }).lastSeq)).toEqual([0, 40]);
    packets.push(stillPacket(1, 1, 2, [2, 0, 0, 255]));
    await t.s.resume();
    await settle();
    t.paint();
    expect(mock.bytesCalls.map((c) => (c.body as { lastSeq: number }).lastSeq)).toEqual([0, 40, 0, 2]);
    expect(t.painted).toEqual(["1x1:1", "1x1:2"]);
    await t.s.stop();
  });

  it("reports a resume the host refused and opens nothing", async () => {
    mock.on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
    const t = setup(mock, false);
    await t.s.start();
    mock.fail("subscribe_zivara_stream", "host 'h1' is not connected");
    await t.s.resume();
    expect(t.statuses).toEqual(["starting", "live", "starting", "failed"]);
    expect(FakeSocket.opened).toHaveLength(1);
    await t.s.stop();
  });
});
