import { beforeEach, describe, expect, it } from "vitest";

import {
  FRAME_MEASURE,
  FRAME_MEASURES_KEPT,
  FrameTimings,
  type FrameMeasureDetail,
} from "../../src/remote/frame_timings";

const measures = () => performance.getEntriesByName(FRAME_MEASURE) as PerformanceMeasure[];

describe("the view's frame timings", () => {
  let clock = 0;
  beforeEach(() => {
    performance.clearMeasures();
    clock = 1000;
  });

  it("measures each painted frame from its arrival, with its decode time and kind", () => {
    const t = new FrameTimings(() => clock);
    t.arrived(4, "h264");
    clock += 7;
    t.painted(4, 2);
    const [m] = measures();
    expect(m.startTime).toBe(1000);
    expect(m.duration).toBe(7);
    expect(m.detail as FrameMeasureDetail).toEqual({ seq: 4, kind: "h264", decodedAt: 1005 });
  });

  it("forgets frames a newer paint replaced, and measures nothing it did not see arrive", () => {
    const t = new FrameTimings(() => clock);
    for (const seq of [1, 2, 3]) t.arrived(seq, "still");
    clock += 3;
    t.painted(3, 0);
    t.painted(2, 0);
    t.painted(9, 0);
    expect(measures().map((m) => (m.detail as FrameMeasureDetail).seq)).toEqual([3]);
  });

  it("keeps the page's timeline bounded", () => {
    const t = new FrameTimings(() => clock);
    for (let seq = 1; seq <= FRAME_MEASURES_KEPT * 2 + 5; ++seq) {
      t.arrived(seq, "still");
      clock += 1;
      t.painted(seq, 0);
    }
    expect(measures().length).toBeLessThanOrEqual(FRAME_MEASURES_KEPT);
    expect((measures().at(-1)!.detail as FrameMeasureDetail).seq).toBe(FRAME_MEASURES_KEPT * 2 + 5);
  });
});
