import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { FramePollFeed, FrameSocketFeed } from "../../src/remote/frame_feed";
import type { FrameMessage } from "../../src/remote/frames";
import { FakeSocket, stillPacket } from "./fake_socket";

describe("the frame socket", () => {
  beforeEach(() => (FakeSocket.opened = []));

  it("presents the ticket as its first message, never in the address", () => {
    const feed = new FrameSocketFeed(45678, "T".repeat(32), { onMessage: () => {}, onEnded: () => {} }, FakeSocket.open);
    const ws = FakeSocket.opened[0];
    expect(ws.url).toBe("ws://127.0.0.1:45678/");
    expect(ws.binaryType).toBe("arraybuffer");
    expect(ws.sent).toEqual([]);
    ws.serverOpens();
    expect(ws.sent).toEqual([JSON.stringify({ op: "auth", ticket: "T".repeat(32) })]);
    feed.close();
  });

  it("hands over each message read, and acknowledges painted frames in binary", () => {
    const got: FrameMessage[] = [];
    const feed = new FrameSocketFeed(1, "t", { onMessage: (m) => got.push(m), onEnded: () => {} }, FakeSocket.open);
    const ws = FakeSocket.opened[0];
    ws.serverOpens();
    ws.serverSends(stillPacket(1, 1, 9, [1, 2, 3, 255]));
    ws.serverSends(new Uint8Array([0x08, 2, 1, 0, 0, 0, 0]));
    expect(got.map((m) => m.kind)).toEqual(["still", "cursor"]);
    feed.ack(9, 4);
    expect([...(ws.sent[1] as Uint8Array)]).toEqual([0x11, 9, 0, 0, 0, 0, 4, 0]);
  });

  it.each([
    [false, []],
    [true, [stillPacket(1, 1, 1, [0, 0, 0, 255])]],
  ])("tells whether anything came when it ends (delivered %s)", (delivered, packets) => {
    const ends: boolean[] = [];
    new FrameSocketFeed(1, "t", { onMessage: () => {}, onEnded: (d) => ends.push(d) }, FakeSocket.open);
    const ws = FakeSocket.opened[0];
    ws.serverOpens();
    packets.forEach((p) => ws.serverSends(p));
    ws.serverCloses();
    ws.onerror?.(new Event("error"));
    expect(ends).toEqual([delivered]);
  });

  it("reports no end of its own after close()", () => {
    const ends: boolean[] = [];
    const feed = new FrameSocketFeed(1, "t", { onMessage: () => {}, onEnded: (d) => ends.push(d) }, FakeSocket.open);
    feed.close();
    expect(FakeSocket.opened[0].closed).toBe(true);
    FakeSocket.opened[0].onclose?.({} as CloseEvent);
    expect(ends).toEqual([]);
  });
});

describe("polling for frames", () => {
  let feed: FramePollFeed | null = null;
  afterEach(() => feed?.close());

  it("asks with the last sequence it got, one poll at a time", async () => {
    const asked: number[] = [];
    let inFlight = 0;
    let most = 0;
    const answers = [stillPacket(1, 1, 41, [1, 1, 1, 255]), new Uint8Array(0), stillPacket(1, 1, 42, [2, 2, 2, 255])];
    const got: number[] = [];
    let idle = 0;
    feed = new FramePollFeed(
      async (last) => {
        asked.push(last);
        inFlight++;
        most = Math.max(most, inFlight);
        await Promise.resolve();
        inFlight--;
        return answers.shift() ?? new Promise<Uint8Array>(() => {});
      },
      () => {},
      { onMessage: (m) => m.kind === "still" && got.push(m.seq), onEnded: () => {} },
      async () => {
        idle++;
      },
    );
    await new Promise((r) => setTimeout(r, 10));
    expect(asked).toEqual([0, 41, 41, 42]);
    expect(got).toEqual([41, 42]);
    expect(idle).toBe(1);
    expect(most).toBe(1);
  });

  it("passes acknowledgements on until closed", () => {
    const acks: [number, number][] = [];
    feed = new FramePollFeed(() => new Promise(() => {}), (s, d) => acks.push([s, d]), {
      onMessage: () => {},
      onEnded: () => {},
    });
    feed.ack(5, 3);
    feed.close();
    feed.ack(6, 3);
    expect(acks).toEqual([[5, 3]]);
  });
});
