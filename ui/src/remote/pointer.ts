// Pointer input for a remote screen: where a point of the page lies on the
// host's display (absolute positions in 1/65535 of the display), and moves
// coalesced to at most one packet per animation frame.

export const AXIS_MAX = 65535;

export type Box = { left: number; top: number; width: number; height: number };

// The frame's picture inside `box` when it is shown scaled to fit (centred,
// aspect kept, as `object-fit: contain` draws it).
export function fittedPicture(box: Box, frameWidth: number, frameHeight: number): Box {
  // Read field by field: a DOMRect's fields are getters that a spread would miss.
  const whole = { left: box.left, top: box.top, width: box.width, height: box.height };
  if (frameWidth <= 0 || frameHeight <= 0 || box.width <= 0 || box.height <= 0) return whole;
  const scale = Math.min(box.width / frameWidth, box.height / frameHeight);
  const width = frameWidth * scale;
  const height = frameHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

// A page point as an absolute host position, clamped to the picture's edges.
export function toHostPosition(
  clientX: number,
  clientY: number,
  box: Box,
  frameWidth: number,
  frameHeight: number,
): { x: number; y: number } {
  const pic = fittedPicture(box, frameWidth, frameHeight);
  const fx = pic.width > 0 ? (clientX - pic.left) / pic.width : 0;
  const fy = pic.height > 0 ? (clientY - pic.top) / pic.height : 0;
  const axis = (f: number) => Math.round(Math.min(1, Math.max(0, f)) * AXIS_MAX);
  return { x: axis(fx), y: axis(fy) };
}

// DOM `MouseEvent.buttons` and the host's button bits share a layout
// (left, right, middle, back, forward).
export const hostButtons = (domButtons: number) => domButtons & 0x1f;

export type SendPointer = (relative: boolean, buttons: number, x: number, y: number) => void;

// Moves wait for the next animation frame and go out as one packet: the
// newest absolute position, or the sum of relative moves. A button change
// goes out at once, after any waiting move, so order is kept.
export class PointerCoalescer {
  private absolute: { x: number; y: number; buttons: number } | null = null;
  private relative: { dx: number; dy: number; buttons: number } | null = null;
  private scheduled = false;

  constructor(
    private readonly send: SendPointer,
    private readonly schedule: (cb: () => void) => void = (cb) => requestAnimationFrame(() => cb()),
  ) {}

  moveTo(x: number, y: number, buttons: number): void {
    this.flushRelative();
    this.absolute = { x, y, buttons };
    this.arm();
  }

  moveBy(dx: number, dy: number, buttons: number): void {
    this.flushAbsolute();
    if (this.relative && this.relative.buttons === buttons) {
      this.relative.dx += dx;
      this.relative.dy += dy;
    } else {
      this.flushRelative();
      this.relative = { dx, dy, buttons };
    }
    this.arm();
  }

  pressAt(x: number, y: number, buttons: number): void {
    this.flush();
    this.send(false, buttons, x, y);
  }

  pressRelative(buttons: number): void {
    this.flush();
    this.send(true, buttons, 0, 0);
  }

  flush(): void {
    this.flushAbsolute();
    this.flushRelative();
  }

  private arm(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      this.flush();
    });
  }

  private flushAbsolute(): void {
    const a = this.absolute;
    this.absolute = null;
    if (a) this.send(false, a.buttons, a.x, a.y);
  }

  private flushRelative(): void {
    const r = this.relative;
    this.relative = null;
    if (r && (r.dx !== 0 || r.dy !== 0)) this.send(true, r.buttons, Math.round(r.dx), Math.round(r.dy));
  }
}

export type WheelDelta = Pick<WheelEvent, "deltaX" | "deltaY" | "deltaMode"> & {
  // WebKit's (and Chromium's) legacy deltas: 120 a notch, positive up and left.
  wheelDeltaX?: number;
  wheelDeltaY?: number;
};

// A DOM wheel event in notches, as the host counts them (positive dy scrolls
// up, positive dx left). The legacy deltas count notches whatever the page's
// scroll step: WebKitGTK's pixel deltas follow the size of the view (79 px a
// notch down a 700 px high one, 112 across a wider one). Without them a line
// event counts three lines a notch, a page event one notch a page, and a
// pixel event 100 px a notch.
export function wheelNotchesOf(e: WheelDelta): { dx: number; dy: number } {
  if (e.wheelDeltaX || e.wheelDeltaY) return { dx: (e.wheelDeltaX ?? 0) / 120, dy: (e.wheelDeltaY ?? 0) / 120 };
  const perNotch = e.deltaMode === 0 ? 100 : e.deltaMode === 1 ? 3 : 1;
  return { dx: -e.deltaX / perNotch, dy: -e.deltaY / perNotch };
}

// Whole notches for the host, the parts of a notch (a touchpad's small
// steps) kept until they make one; a turn of direction starts afresh.
export class WheelNotches {
  private x = 0;
  private y = 0;

  add(e: WheelDelta): { dx: number; dy: number } {
    const n = wheelNotchesOf(e);
    this.x = collect(this.x, n.dx);
    this.y = collect(this.y, n.dy);
    const dx = Math.trunc(this.x);
    const dy = Math.trunc(this.y);
    this.x -= dx;
    this.y -= dy;
    return { dx: dx || 0, dy: dy || 0 }; // never -0
  }
}

// Rounding error of the float notches (0.999...) would otherwise lose a notch.
const collect = (kept: number, d: number) => {
  const sum = kept * d < 0 ? d : kept + d;
  const whole = Math.round(sum);
  return Math.abs(sum - whole) < 1e-6 ? whole : sum;
};
