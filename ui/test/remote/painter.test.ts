import { describe, expect, it, vi } from "vitest";

import type { ChangedRect } from "../../src/remote/frames";
import { Painter, type PaintSurface } from "../../src/remote/painter";

function recorder() {
  const ops: string[] = [];
  const surface: PaintSurface = {
    resize: (w, h) => ops.push(`resize ${w}x${h}`),
    putRgba: (rgba, w, h) => ops.push(`rgba ${w}x${h} ${rgba[0]}`),
    putRgbaAt: (rgba, x, y, w, h) => ops.push(`box ${w}x${h} at ${x},${y} ${rgba[0]}`),
    fillAt: (rgba, x, y, w, h) => ops.push(`fill ${w}x${h} at ${x},${y} ${rgba[0]}`),
    drawVideoFrame: (f) => ops.push(`video ${f.timestamp}`),
  };
  return { ops, surface };
}

function frames() {
  let queued: (() => void)[] = [];
  return {
    schedule: (cb: () => void) => queued.push(cb),
    run() {
      const now = queued;
      queued = [];
      now.forEach((cb) => cb());
    },
    get waiting() {
      return queued.length;
    },
  };
}

const px = (v: number) => new Uint8ClampedArray([v, v, v, 255]);
const videoFrame = (ts: number) => ({ timestamp: ts, displayWidth: 4, displayHeight: 2, close: vi.fn() }) as unknown as VideoFrame;

describe("painting the newest frame", () => {
  it("paints a frame as it comes, then at most one per animation frame: the newest that waited", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const painted: number[] = [];
    const p = new Painter(surface, (x) => painted.push(x.seq), raf.schedule, () => 0);
    p.showStill(px(1), 1, 1, 1);
    p.showStill(px(2), 1, 1, 2);
    p.showStill(px(3), 1, 1, 3);
    expect(painted).toEqual([1]);
    raf.run();
    expect(painted).toEqual([1, 3]);
    raf.run();
    p.showStill(px(4), 2, 1, 4);
    expect(painted).toEqual([1, 3, 4]);
    expect(ops).toEqual(["resize 1x1", "rgba 1x1 1", "resize 1x1", "rgba 1x1 3", "resize 2x1", "rgba 2x1 4"]);
    expect(p.stats).toEqual({ received: 4, painted: 3, replaced: 1 });
  });

  it("closes a decoded frame once painted, and one that a newer frame replaced", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const p = new Painter(surface, () => {}, raf.schedule, () => 0);
    const [a, b, c] = [videoFrame(10), videoFrame(11), videoFrame(12)];
    p.showVideoFrame(a, 10);
    expect(a.close).toHaveBeenCalledTimes(1);
    p.showVideoFrame(b, 11);
    p.showVideoFrame(c, 12);
    expect(b.close).toHaveBeenCalledTimes(1);
    expect(c.close).not.toHaveBeenCalled();
    raf.run();
    expect(ops).toEqual(["resize 4x2", "video 10", "resize 4x2", "video 12"]);
    expect(c.close).toHaveBeenCalledTimes(1);
  });

  it("tells how long a frame waited to be painted", () => {
    const raf = frames();
    let now = 100;
    const delays: number[] = [];
    const p = new Painter(recorder().surface, (x) => delays.push(x.delayMs), raf.schedule, () => now);
    p.showStill(px(1), 1, 1, 1);
    p.showStill(px(2), 1, 1, 2);
    now = 116;
    raf.run();
    expect(delays).toEqual([0, 16]);
  });

  it("paints nothing once closed and closes what still waited", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const p = new Painter(surface, () => {}, raf.schedule, () => 0);
    p.showStill(px(1), 1, 1, 1);
    const waiting = videoFrame(2);
    p.showVideoFrame(waiting, 2);
    p.close();
    expect(waiting.close).toHaveBeenCalled();
    const late = videoFrame(3);
    p.showVideoFrame(late, 3);
    expect(late.close).toHaveBeenCalled();
    raf.run();
    expect(ops).toEqual(["resize 1x1", "rgba 1x1 1"]);
  });
});

// A 1x1 box of value v at (x, y) of a w x h picture.
const box = (seq: number, x: number, y: number, v: number, w = 2, h = 1): ChangedRect => ({
  kind: "rect",
  width: w,
  height: h,
  seq,
  x,
  y,
  w: 1,
  h: 1,
  rgba: px(v),
  fill: false,
});

// A box of w x h at (x, y) of a 4 x 2 picture, all of value v.
const fillBox = (seq: number, x: number, y: number, w: number, h: number, v: number): ChangedRect => ({
  kind: "rect",
  width: 4,
  height: 2,
  seq,
  x,
  y,
  w,
  h,
  rgba: px(v),
  fill: true,
});

describe("painting changed boxes", () => {
  it("paints a box at once over the canvas when no still waits, and counts it", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const painted: number[] = [];
    const p = new Painter(surface, (x) => painted.push(x.seq), raf.schedule, () => 0);
    p.showStill(new Uint8ClampedArray([1, 1, 1, 255, 1, 1, 1, 255]), 2, 1, 1);
    p.showRect(box(2, 1, 0, 9));
    p.showRect(box(3, 0, 0, 8));
    expect(painted).toEqual([1, 2, 3]);
    expect(ops).toEqual(["resize 2x1", "rgba 2x1 1", "box 1x1 at 1,0 9", "box 1x1 at 0,0 8"]);
    expect(p.stats).toEqual({ received: 3, painted: 3, replaced: 0 });
  });

  it("lays a box over the still that waits for the next animation frame, which then shows both", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const painted: number[] = [];
    let shown: number[] = [];
    surface.putRgba = (rgba) => {
      shown = [...rgba];
      return 0;
    };
    const p = new Painter(surface, (x) => painted.push(x.seq), raf.schedule, () => 0);
    p.showStill(new Uint8ClampedArray(8).fill(1), 2, 1, 1);
    p.showStill(new Uint8ClampedArray(8).fill(2), 2, 1, 2); // waits
    p.showRect(box(3, 1, 0, 9)); // laid over it, not lost
    expect(painted).toEqual([1]);
    raf.run();
    expect(painted).toEqual([1, 3]);
    expect(shown).toEqual([2, 2, 2, 2, 9, 9, 9, 255]);
    expect(ops.filter((o) => o.startsWith("box"))).toEqual([]);
  });

  it("fills a box of one colour at once over the canvas when no still waits", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const painted: number[] = [];
    const p = new Painter(surface, (x) => painted.push(x.seq), raf.schedule, () => 0);
    p.showStill(new Uint8ClampedArray(4 * 2 * 4).fill(1), 4, 2, 1);
    p.showRect(fillBox(2, 0, 0, 4, 2, 9));
    expect(painted).toEqual([1, 2]);
    expect(ops).toEqual(["resize 4x2", "rgba 4x2 1", "fill 4x2 at 0,0 9"]);
  });

  it("lays a box of one colour over the still that waits, in its place only", () => {
    const { surface } = recorder();
    const raf = frames();
    let shown: number[] = [];
    surface.putRgba = (rgba) => {
      shown = [...rgba];
      return 0;
    };
    const p = new Painter(surface, () => {}, raf.schedule, () => 0);
    p.showStill(new Uint8ClampedArray(4 * 2 * 4).fill(1), 4, 2, 1);
    p.showStill(new Uint8ClampedArray(4 * 2 * 4).fill(2), 4, 2, 2); // waits
    p.showRect(fillBox(3, 1, 1, 2, 1, 9));
    raf.run();
    const pixel = (x: number, y: number) => shown.slice((y * 4 + x) * 4, (y * 4 + x) * 4 + 4);
    expect([pixel(0, 0), pixel(3, 0), pixel(0, 1), pixel(1, 1), pixel(2, 1), pixel(3, 1)]).toEqual([
      [2, 2, 2, 2],
      [2, 2, 2, 2],
      [2, 2, 2, 2],
      [9, 9, 9, 255],
      [9, 9, 9, 255],
      [2, 2, 2, 2],
    ]);
  });

  it("paints the boxes of one message at once as one frame, and lays them over a still that waits", () => {
    const { ops, surface } = recorder();
    const raf = frames();
    const painted: number[] = [];
    const p = new Painter(surface, (x) => painted.push(x.seq), raf.schedule, () => 0);
    p.showStill(new Uint8ClampedArray(4 * 2 * 4).fill(1), 4, 2, 1);
    p.showRects({ kind: "rects", width: 4, height: 2, seq: 2, boxes: [box(2, 3, 0, 9, 4, 2), fillBox(2, 0, 1, 2, 1, 8)] });
    expect(painted).toEqual([1, 2]);
    expect(ops).toEqual(["resize 4x2", "rgba 4x2 1", "box 1x1 at 3,0 9", "fill 2x1 at 0,1 8"]);
    expect(p.stats).toEqual({ received: 2, painted: 2, replaced: 0 });

    let shown: number[] = [];
    surface.putRgba = (rgba) => {
      shown = [...rgba];
      return 0;
    };
    p.showStill(new Uint8ClampedArray(4 * 2 * 4).fill(2), 4, 2, 3); // waits for the next animation frame
    p.showRects({ kind: "rects", width: 4, height: 2, seq: 4, boxes: [box(4, 3, 0, 9, 4, 2), fillBox(4, 0, 1, 2, 1, 8)] });
    raf.run();
    expect(painted).toEqual([1, 2, 4]);
    const pixel = (x: number, y: number) => shown.slice((y * 4 + x) * 4, (y * 4 + x) * 4 + 4);
    expect([pixel(3, 0), pixel(0, 1), pixel(1, 1), pixel(2, 1)]).toEqual([
      [9, 9, 9, 255],
      [8, 8, 8, 255],
      [8, 8, 8, 255],
      [2, 2, 2, 2],
    ]);
  });
});
