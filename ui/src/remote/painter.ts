// Paints the newest frame of a stream on a canvas, at most one per animation
// frame: a frame is painted as it comes unless one was painted since the last
// animation frame began; it then waits for the next one. At most one frame
// waits: a newer one replaces it (a waiting decoded video frame is closed),
// so a slow page never queues frames. A changed box (the part of a still that
// differs from the one before) is laid over the waiting still, or painted at
// once over the canvas when none waits: it is small (a box of one colour is a
// fill), and never dropped, since the pictures after it build on it.
import type { ChangedRect, ChangedRects } from "./frames";

export interface PaintSurface {
  // The canvas's pixel size; changed only when a frame of another size comes.
  resize(width: number, height: number): void;
  putRgba(rgba: Uint8ClampedArray<ArrayBuffer>, width: number, height: number): void;
  // `rgba` (w x h) at (x, y) of the picture on the canvas.
  putRgbaAt(rgba: Uint8ClampedArray<ArrayBuffer>, x: number, y: number, w: number, h: number): void;
  // The box w x h at (x, y) in the colour of `rgba`'s 4 bytes.
  fillAt(rgba: Uint8ClampedArray<ArrayBuffer>, x: number, y: number, w: number, h: number): void;
  drawVideoFrame(frame: VideoFrame): void;
}

export function canvasSurface(canvas: HTMLCanvasElement): PaintSurface {
  const ctx = canvas.getContext("2d", { alpha: false, desynchronized: true }) as CanvasRenderingContext2D | null;
  return {
    resize(width, height) {
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
    },
    putRgba(rgba, width, height) {
      ctx?.putImageData(new ImageData(rgba, width, height), 0, 0);
    },
    putRgbaAt(rgba, x, y, w, h) {
      if (w > 0 && h > 0) ctx?.putImageData(new ImageData(rgba, w, h), x, y);
    },
    fillAt(rgba, x, y, w, h) {
      if (!ctx || w <= 0 || h <= 0) return;
      ctx.fillStyle = `rgb(${rgba[0]} ${rgba[1]} ${rgba[2]})`;
      ctx.fillRect(x, y, w, h);
    },
    drawVideoFrame(frame) {
      ctx?.drawImage(frame as unknown as CanvasImageSource, 0, 0, canvas.width, canvas.height);
    },
  };
}

// A row of `w` pixels of the colour in `colour`'s 4 bytes.
function oneColourRow(colour: Uint8ClampedArray<ArrayBuffer>, w: number): Uint8ClampedArray<ArrayBuffer> {
  const row = new Uint8ClampedArray(w * 4);
  for (let i = 0; i < w; i++) row.set(colour.subarray(0, 4), i * 4);
  return row;
}

type Pending =
  | { kind: "rgba"; rgba: Uint8ClampedArray<ArrayBuffer>; width: number; height: number; seq: number; at: number }
  | { kind: "video"; frame: VideoFrame; width: number; height: number; seq: number; at: number };

export type Painted = { seq: number; width: number; height: number; delayMs: number };

export type PaintStats = { received: number; painted: number; replaced: number };

export class Painter {
  readonly stats: PaintStats = { received: 0, painted: 0, replaced: 0 };
  private pending: Pending | null = null;
  // A frame was painted since the last animation frame began.
  private painted = false;
  private closed = false;

  constructor(
    private readonly surface: PaintSurface,
    private readonly onPainted: (p: Painted) => void,
    private readonly schedule: (cb: () => void) => void = (cb) => requestAnimationFrame(() => cb()),
    private readonly now: () => number = () => performance.now(),
  ) {}

  showStill(rgba: Uint8ClampedArray<ArrayBuffer>, width: number, height: number, seq: number): void {
    this.offer({ kind: "rgba", rgba, width, height, seq, at: this.now() });
  }

  showRect(r: ChangedRect): void {
    this.showRects({ kind: "rects", width: r.width, height: r.height, seq: r.seq, boxes: [r] });
  }

  // Several boxes of one picture: laid over the waiting still, or painted at once, as one frame.
  showRects(m: ChangedRects): void {
    if (this.closed) return;
    this.stats.received++;
    const p = this.pending;
    if (p?.kind === "rgba" && p.width === m.width && p.height === m.height) {
      for (const r of m.boxes) {
        const filled = r.fill ? oneColourRow(r.rgba, r.w) : null;
        for (let row = 0; row < r.h; row++) {
          const from = row * r.w * 4;
          p.rgba.set(filled ?? r.rgba.subarray(from, from + r.w * 4), ((r.y + row) * p.width + r.x) * 4);
        }
      }
      p.seq = m.seq;
      return;
    }
    if (p) {
      this.pending = null;
      this.paint(p);
    }
    const at = this.now();
    for (const r of m.boxes) {
      if (r.fill) this.surface.fillAt(r.rgba, r.x, r.y, r.w, r.h);
      else this.surface.putRgbaAt(r.rgba, r.x, r.y, r.w, r.h);
    }
    this.stats.painted++;
    this.onPainted({ seq: m.seq, width: m.width, height: m.height, delayMs: this.now() - at });
  }

  showVideoFrame(frame: VideoFrame, seq: number): void {
    if (this.closed) {
      frame.close();
      return;
    }
    this.offer({ kind: "video", frame, width: frame.displayWidth, height: frame.displayHeight, seq, at: this.now() });
  }

  close(): void {
    this.closed = true;
    this.drop();
  }

  private offer(next: Pending): void {
    if (this.closed) return;
    this.stats.received++;
    if (!this.painted) {
      this.paint(next);
      return;
    }
    if (this.pending) {
      this.stats.replaced++;
      this.drop();
    }
    this.pending = next;
  }

  private frameBegan(): void {
    this.painted = false;
    const p = this.pending;
    this.pending = null;
    if (p && !this.closed) this.paint(p);
  }

  private drop(): void {
    if (this.pending?.kind === "video") this.pending.frame.close();
    this.pending = null;
  }

  private paint(p: Pending): void {
    this.painted = true;
    this.schedule(() => this.frameBegan());
    this.surface.resize(p.width, p.height);
    if (p.kind === "rgba") {
      this.surface.putRgba(p.rgba, p.width, p.height);
    } else {
      this.surface.drawVideoFrame(p.frame);
      p.frame.close();
    }
    this.stats.painted++;
    this.onPainted({ seq: p.seq, width: p.width, height: p.height, delayMs: this.now() - p.at });
  }
}
