// The remote window's canvas as the user sees it: the colours at points of
// the picture (fitted into the element and centred), read from a screenshot.
import type { Browser } from "./app";
import { decodePng } from "./png";

// Four points off the middle, where the host's pointer may sit.
const POINTS = [
  [0.25, 0.25],
  [0.75, 0.25],
  [0.25, 0.75],
  [0.75, 0.75],
] as const;

// The colours at `points` (fractions of the picture's width and height), by default the four above.
export async function canvasColours(
  b: Browser,
  width: number,
  height: number,
  points: readonly (readonly [number, number])[] = POINTS,
): Promise<number[][]> {
  const pic = await b.execute(
    (w: number, h: number) => {
      const r = document.querySelector("canvas.screen-canvas")!.getBoundingClientRect();
      const scale = Math.min(r.width / w, r.height / h);
      return { left: r.left + (r.width - w * scale) / 2, top: r.top + (r.height - h * scale) / 2, w: w * scale, h: h * scale, dpr: devicePixelRatio };
    },
    width,
    height,
  );
  const shot = decodePng(Buffer.from(await b.takeScreenshot(), "base64"));
  return points.map(([fx, fy]) => shot.pixel((pic.left + fx * pic.w) * pic.dpr, (pic.top + fy * pic.h) * pic.dpr));
}

// "#rrggbb" as the three numbers a pixel reads.
export function rgbOf(colour: string): number[] {
  return [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
}
