// Paints the newest frame of a stream on a canvas, at most one per animation
// frame: a frame is painted as it comes unless one was painted since the last
// animation frame began; it then waits for the next one. At most one frame
// waits: a newer one replaces it (a waiting decoded video frame is closed),
// so a slow page never queues frames.

export interface PaintSurface {
  // The canvas's pixel size; changed only when a frame of another size comes.
  resize(width: number, height: number): void;
  putRgba(rgba: Uint8ClampedArray<ArrayBuffer>, width: number, height: number): void;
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
    drawVideoFrame(frame) {
      ctx?.drawImage(frame as unknown as CanvasImageSource, 0, 0, canvas.width, canvas.height);
    },
  };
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
