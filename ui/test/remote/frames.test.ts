import { describe, expect, it } from "vitest";

import { encodeVideoAck, parseFrameMessage } from "../../src/remote/frames";

function le32(...words: number[]): number[] {
  return words.flatMap((w) => [w & 0xff, (w >>> 8) & 0xff, (w >>> 16) & 0xff, (w >>> 24) & 0xff]);
}

const still = (w: number, h: number, seq: number, fill: number) =>
  new Uint8Array([...le32(w, h, seq), ...new Array(w * h * 4).fill(fill)]);

const unit = (w: number, h: number, seq: number, flags: number, body: number[]) =>
  new Uint8Array([0x48, 0x32, 0x36, 0x34, ...le32(w, h, seq, flags), ...body]);

describe("frame socket messages", () => {
  it("reads a still frame's size, sequence and pixels without copying them", () => {
    const bytes = still(2, 3, 77, 9);
    const m = parseFrameMessage(bytes.buffer);
    expect(m).toMatchObject({ kind: "still", width: 2, height: 3, seq: 77 });
    if (m.kind !== "still") return;
    expect(m.rgba.length).toBe(24);
    expect(m.rgba.buffer).toBe(bytes.buffer);
    expect([...m.rgba].every((b) => b === 9)).toBe(true);
  });

  it("reads a changed box: the picture's size and sequence, where the box lies, and its pixels", () => {
    const bytes = new Uint8Array([0x52, 0x45, 0x43, 0x54, ...le32(8, 4, 12, 2, 1, 3, 2), ...new Array(3 * 2 * 4).fill(5)]);
    const m = parseFrameMessage(bytes.buffer);
    expect(m).toMatchObject({ kind: "rect", width: 8, height: 4, seq: 12, x: 2, y: 1, w: 3, h: 2 });
    if (m.kind === "rect") expect(m.rgba.length).toBe(24);
    const none = parseFrameMessage(new Uint8Array([0x52, 0x45, 0x43, 0x54, ...le32(8, 4, 13, 0, 0, 0, 0)]).buffer);
    expect(none).toMatchObject({ kind: "rect", seq: 13, w: 0, h: 0 });
  });

  it("reads a box of one colour from that colour's 4 bytes alone, and one pixel as itself", () => {
    const fill = parseFrameMessage(new Uint8Array([0x52, 0x45, 0x43, 0x54, ...le32(8, 4, 14, 0, 0, 8, 4), 1, 2, 3, 255]));
    expect(fill).toMatchObject({ kind: "rect", seq: 14, x: 0, y: 0, w: 8, h: 4, fill: true });
    if (fill.kind === "rect") expect([...fill.rgba]).toEqual([1, 2, 3, 255]);
    const one = parseFrameMessage(new Uint8Array([0x52, 0x45, 0x43, 0x54, ...le32(8, 4, 15, 7, 3, 1, 1), 4, 5, 6, 255]));
    expect(one).toMatchObject({ kind: "rect", x: 7, y: 3, w: 1, h: 1, fill: false });
  });

  it("reads changed boxes: each box's place and its pixels, or its one colour", () => {
    const bytes = new Uint8Array([
      0x52, 0x45, 0x43, 0x53, ...le32(8, 4, 21, 2),
      ...le32(1, 0, 2, 1, 8), 1, 2, 3, 255, 4, 5, 6, 255,
      ...le32(0, 2, 8, 2, 4), 7, 8, 9, 255,
    ]);
    const m = parseFrameMessage(bytes.buffer);
    expect(m).toMatchObject({ kind: "rects", width: 8, height: 4, seq: 21 });
    if (m.kind !== "rects") return;
    expect(m.boxes.map(({ x, y, w, h, fill }) => ({ x, y, w, h, fill }))).toEqual([
      { x: 1, y: 0, w: 2, h: 1, fill: false },
      { x: 0, y: 2, w: 8, h: 2, fill: true },
    ]);
    expect([...m.boxes[0].rgba]).toEqual([1, 2, 3, 255, 4, 5, 6, 255]);
    expect([...m.boxes[1].rgba]).toEqual([7, 8, 9, 255]);
  });

  it.each([
    ["a box past the picture's edge", [...le32(8, 4, 1, 1), ...le32(6, 0, 3, 1, 12), ...new Array(12).fill(1)]],
    ["a box without its pixels", [...le32(8, 4, 1, 2), ...le32(0, 0, 1, 1, 4), 1, 1, 1, 1]],
    ["bytes past the last box", [...le32(8, 4, 1, 1), ...le32(0, 0, 1, 1, 4), 1, 1, 1, 1, 0]],
    ["a box of no size", [...le32(8, 4, 1, 1), ...le32(0, 0, 0, 1, 0)]],
  ])("takes changed boxes with %s for no picture", (_what, rest) => {
    expect(parseFrameMessage(new Uint8Array([0x52, 0x45, 0x43, 0x53, ...rest]).buffer).kind).toBe("other");
  });

  it.each([
    ["a box past the picture's edge", le32(8, 4, 1, 6, 0, 3, 1), 3 * 4],
    ["fewer pixels than the box", le32(8, 4, 1, 0, 0, 2, 2), 12],
  ])("takes %s for no picture", (_what, fields, pixels) => {
    const bytes = new Uint8Array([0x52, 0x45, 0x43, 0x54, ...fields, ...new Array(pixels).fill(1)]);
    expect(parseFrameMessage(bytes.buffer).kind).toBe("other");
  });

  // Changed boxes from a seeded generator: fields near the picture's edges and past them,
  // u32 extremes, pixel counts exact, short and long. A box is read exactly when it lies inside
  // its picture and its pixels fill the message (or, for a box of more than one pixel, the
  // message carries the one colour it is filled with), and then its view lies inside the message.
  it("reads a changed box exactly when it fits its picture and its length", () => {
    let state = 0x2545f491;
    const next = () => {
      state ^= state << 13;
      state ^= state >>> 17;
      state ^= state << 5;
      return state >>> 0;
    };
    const pick = (limit: number) => {
      const r = next() % 8;
      if (r === 0) return 0xffffffff;
      if (r === 1) return 0x80000000;
      return next() % (limit + 1);
    };
    let read = 0;
    for (let i = 0; i < 2000; i++) {
      const width = pick(16);
      const height = pick(16);
      const x = pick(12);
      const y = pick(12);
      const w = pick(6);
      const h = pick(6);
      const exact = w * h * 4;
      const pixels = exact <= 4096 ? exact + [0, 0, 0, -1, 1, 4][next() % 6] : next() % 64;
      if (pixels < 0) continue;
      const bytes = new Uint8Array(32 + pixels);
      bytes.set([0x52, 0x45, 0x43, 0x54, ...le32(width, height, i, x, y, w, h)]);
      const fill = pixels === 4 && w * h > 1;
      const fits = x + w <= width && y + h <= height && (pixels === exact || fill);
      const m = parseFrameMessage(bytes);
      const what = JSON.stringify({ width, height, x, y, w, h, pixels });
      if (!fits) {
        expect(m.kind, what).not.toBe("rect");
        continue;
      }
      expect(m, what).toMatchObject({ kind: "rect", width, height, seq: i, x, y, w, h, fill });
      if (m.kind !== "rect") continue;
      read++;
      expect(m.rgba.buffer).toBe(bytes.buffer);
      expect(m.rgba.byteOffset + m.rgba.length).toBe(bytes.byteOffset + bytes.length);
    }
    // The generator reaches both sides: boxes read and boxes refused.
    expect(read).toBeGreaterThan(100);
    expect(read).toBeLessThan(1900);
  });

  it("reads a packet that lies inside a larger buffer", () => {
    const inner = still(1, 1, 5, 200);
    const outer = new Uint8Array(inner.length + 8);
    outer.set(inner, 8);
    const m = parseFrameMessage(outer.subarray(8));
    expect(m).toMatchObject({ kind: "still", width: 1, height: 1, seq: 5 });
    if (m.kind === "still") expect([...m.rgba]).toEqual([200, 200, 200, 200]);
  });

  it.each([
    [0, false, false],
    [1, true, false],
    [2, false, true],
    [3, true, true],
  ])("reads an encoded unit with flags %i (key %s, HEVC %s)", (flags, key, hevc) => {
    const m = parseFrameMessage(unit(1920, 1080, 4242, flags, [0, 0, 0, 1, 0x65]));
    expect(m).toMatchObject({ kind: "h264", width: 1920, height: 1080, seq: 4242, key, hevc });
    if (m.kind === "h264") expect([...m.data]).toEqual([0, 0, 0, 1, 0x65]);
  });

  it.each([
    [[0x08, 3, 1, 0, 0, 0, 0], 3, true],
    [[0x08, 12, 0, 1, 2, 3, 4], 12, false],
  ])("reads a cursor state %j", (bytes, shape, visible) => {
    expect(parseFrameMessage(new Uint8Array(bytes))).toEqual({ kind: "cursor", shape, visible });
  });

  it.each([
    ["an empty message", []],
    ["a header without pixels", le32(2, 2, 1)],
    ["pixels one byte short", [...le32(1, 1, 1), 1, 2, 3]],
    ["pixels one byte long", [...le32(1, 1, 1), 1, 2, 3, 4, 5]],
    ["a zero width", [...le32(0, 5, 1), 1, 2, 3, 4]],
    ["an audio packet", [0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9]],
    ["a short unit header", [0x48, 0x32, 0x36, 0x34, 1, 2, 3]],
  ])("takes %s as nothing to show", (_what, bytes) => {
    expect(parseFrameMessage(new Uint8Array(bytes)).kind).toBe("other");
  });
});

describe("frame acknowledgements", () => {
  it("writes the short form: opcode, sequence, no flags, render delay", () => {
    expect([...encodeVideoAck(0x01020304, 17)]).toEqual([0x11, 4, 3, 2, 1, 0, 17, 0]);
  });

  it.each([
    [-5, 0],
    [12.6, 13],
    [70000, 0xffff],
  ])("bounds a render delay of %d ms to %d", (delay, written) => {
    const b = encodeVideoAck(1, delay);
    expect(b[6] | (b[7] << 8)).toBe(written);
  });
});
