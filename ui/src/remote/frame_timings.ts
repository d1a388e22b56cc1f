// Where a frame's time goes in the view, as user-timing measures a person
// (or a benchmark through WebDriver) can read from the page: one
// "wevi-frame" measure per painted frame, from the message's arrival to the
// paint, its detail the frame's sequence number and when it was ready to
// paint (decoded) and whether it came as H.264 or a still. The timeline keeps at most `FRAME_MEASURES_KEPT` of them.

export const FRAME_MEASURE = "wevi-frame";
export const FRAME_MEASURES_KEPT = 240;
// Arrivals waiting for their paint; a frame never painted (replaced) falls out.
const ARRIVALS_KEPT = 64;

export type FrameKind = "h264" | "still";
export type FrameMeasureDetail = { seq: number; kind: FrameKind; decodedAt: number };

export class FrameTimings {
  private readonly arrivals = new Map<number, { at: number; kind: FrameKind }>();
  private measures = 0;

  constructor(private readonly now: () => number = () => performance.now()) {}

  arrived(seq: number, kind: FrameKind): void {
    this.arrivals.set(seq, { at: this.now(), kind });
    if (this.arrivals.size > ARRIVALS_KEPT) this.arrivals.delete(this.arrivals.keys().next().value!);
  }

  // Frame `seq` was painted now, `readyFor` ms after it was decoded.
  painted(seq: number, readyFor: number): void {
    const arrival = this.arrivals.get(seq);
    // Frames up to this one are done: painted now or replaced by it.
    for (const s of this.arrivals.keys()) if (s <= seq) this.arrivals.delete(s);
    if (arrival === undefined || typeof performance.measure !== "function") return;
    const end = this.now();
    if (++this.measures > FRAME_MEASURES_KEPT) {
      performance.clearMeasures(FRAME_MEASURE);
      this.measures = 1;
    }
    const detail: FrameMeasureDetail = { seq, kind: arrival.kind, decodedAt: end - readyFor };
    try {
      performance.measure(FRAME_MEASURE, { start: arrival.at, end, detail });
    } catch {
      // A web view without the options form of `measure` goes without timings.
    }
  }
}
