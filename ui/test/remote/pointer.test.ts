import { describe, expect, it } from "vitest";

import { AXIS_MAX, PointerCoalescer, toHostPosition, WheelNotches, wheelNotchesOf } from "../../src/remote/pointer";

describe("where a page point lies on the host's display", () => {
  const box = { left: 10, top: 20, width: 400, height: 300 };
  it.each([
    // a 16:9 frame in a 4:3 box: bands above and below (picture 400 x 225 from top 57.5)
    ["top left of the picture", 1920, 1080, 10, 57.5, 0, 0],
    ["bottom right of the picture", 1920, 1080, 410, 282.5, AXIS_MAX, AXIS_MAX],
    ["the middle", 1920, 1080, 210, 170, 32768, 32768],
    ["the band above, clamped", 1920, 1080, 210, 25, 32768, 0],
    // a portrait frame: bands left and right (picture 150 x 300 from left 135)
    ["left of a portrait picture", 540, 1080, 20, 170, 0, 32768],
    ["right edge of a portrait picture", 540, 1080, 285, 20, AXIS_MAX, 0],
  ])("%s", (_what, fw, fh, x, y, hx, hy) => {
    expect(toHostPosition(x, y, box, fw, fh)).toEqual({ x: hx, y: hy });
  });

  it("uses the whole element before the first frame's size is known", () => {
    expect(toHostPosition(210, 170, box, 0, 0)).toEqual({ x: 32768, y: 32768 });
  });
});

function recorder() {
  const sent: [boolean, number, number, number][] = [];
  let queued: (() => void)[] = [];
  const c = new PointerCoalescer(
    (relative, buttons, x, y) => sent.push([relative, buttons, x, y]),
    (cb) => queued.push(cb),
  );
  const frame = () => {
    const now = queued;
    queued = [];
    now.forEach((cb) => cb());
  };
  return { c, sent, frame, waiting: () => queued.length };
}

describe("pointer moves coalesced per animation frame", () => {
  it("sends only the newest absolute position of one frame", () => {
    const { c, sent, frame, waiting } = recorder();
    for (let i = 0; i < 50; i++) c.moveTo(i, 2 * i, 0);
    expect(sent).toEqual([]);
    expect(waiting()).toBe(1);
    frame();
    expect(sent).toEqual([[false, 0, 49, 98]]);
    frame();
    expect(sent).toHaveLength(1);
  });

  it("adds relative moves of one frame into one", () => {
    const { c, sent, frame } = recorder();
    c.moveBy(3, -1, 0);
    c.moveBy(4, -2, 0);
    c.moveBy(-1, 0, 0);
    frame();
    expect(sent).toEqual([[true, 0, 6, -3]]);
  });

  it("sends a button change at once, after the move that waited", () => {
    const { c, sent, frame } = recorder();
    c.moveTo(100, 200, 0);
    c.pressAt(110, 210, 1);
    expect(sent).toEqual([
      [false, 0, 100, 200],
      [false, 1, 110, 210],
    ]);
    frame();
    expect(sent).toHaveLength(2);
  });

  it("keeps relative moves with other buttons apart", () => {
    const { c, sent, frame } = recorder();
    c.moveBy(1, 1, 0);
    c.moveBy(2, 2, 1);
    frame();
    expect(sent).toEqual([
      [true, 0, 1, 1],
      [true, 1, 2, 2],
    ]);
  });

  it("sends no relative move that adds up to nothing", () => {
    const { c, sent, frame } = recorder();
    c.moveBy(5, 0, 0);
    c.moveBy(-5, 0, 0);
    frame();
    expect(sent).toEqual([]);
  });
});

describe("wheel notches as the host counts them", () => {
  const px = (deltaX: number, deltaY: number, legacy?: [number, number]) => ({
    deltaX,
    deltaY,
    deltaMode: 0,
    ...(legacy ? { wheelDeltaX: legacy[0], wheelDeltaY: legacy[1] } : {}),
  });

  it.each([
    // WebKitGTK's notch: pixels that follow the view's size, the legacy delta 120.
    ["a notch down in WebKit", px(0, 79, [0, -120]), { dx: 0, dy: -1 }],
    ["a notch up in WebKit", px(0, -79, [0, 120]), { dx: 0, dy: 1 }],
    ["a notch left in WebKit", px(-112, 0, [120, 0]), { dx: 1, dy: 0 }],
    ["three lines down", { deltaX: 0, deltaY: 3, deltaMode: 1 }, { dx: 0, dy: -1 }],
    ["a page up", { deltaX: 0, deltaY: -1, deltaMode: 2 }, { dx: 0, dy: 1 }],
    ["100 px right without legacy deltas", px(100, 0), { dx: -1, dy: 0 }],
    ["two notches at once", px(0, 158, [0, -240]), { dx: 0, dy: -2 }],
  ])("%s", (_what, e, want) => {
    expect(new WheelNotches().add(e)).toEqual(want);
  });

  it("keeps parts of a notch until they make one, and starts afresh on a turn", () => {
    const w = new WheelNotches();
    const step = (legacyY: number) => w.add(px(0, 0, [0, legacyY]));
    expect(step(40)).toEqual({ dx: 0, dy: 0 });
    expect(step(40)).toEqual({ dx: 0, dy: 0 });
    expect(step(40)).toEqual({ dx: 0, dy: 1 });
    expect(step(100)).toEqual({ dx: 0, dy: 0 });
    // The 100 kept up is dropped by a turn down; 100 down alone is no notch yet.
    expect(step(-100)).toEqual({ dx: 0, dy: 0 });
    expect(step(-20)).toEqual({ dx: 0, dy: -1 });
  });

  it("counts the legacy notch over the pixels when both are there", () => {
    expect(wheelNotchesOf(px(0, 53, [0, -120]))).toEqual({ dx: 0, dy: -1 });
  });
});
