// The messages of the loopback frame socket (and the packets of
// `poll_zivara_frame`), read without copying the pixel or unit bytes:
//   still frame  width u32, height u32, seq u32 (little-endian), then
//                width x height x 4 bytes of RGBA, rows top to bottom
//   changed box  "RECT", width u32, height u32, seq u32, x u32, y u32, w u32,
//                h u32, then w x h x 4 bytes of RGBA: the part of picture seq
//                that differs from the picture sent before it (w, h 0: none);
//                a box of more than one pixel all of one colour carries only
//                that colour's 4 bytes
//   changed boxes "RECS", width u32, height u32, seq u32, count u32, then per
//                box x u32, y u32, w u32, h u32, n u32 and n bytes: its pixels
//                as above (w x h x 4, or 4 for a box of one colour); the parts
//                of picture seq that differ, laid over the one before at once
//   H.264 unit   "H264", width u32, height u32, seq u32, flags u32
//                (bit 0 key frame, bit 1 HEVC), then one Annex B access unit
//   cursor state 0x08, shape code, visibility (0 hidden, 1 shown), 4 bytes
// Anything else (audio packets) is `other` and ignored by the view.

export const STILL_HEADER_BYTES = 12;
export const H264_HEADER_BYTES = 20;
export const RECT_HEADER_BYTES = 32;
export const RECTS_HEADER_BYTES = 20;
const RECTS_BOX_HEADER_BYTES = 20;

export type StillFrame = {
  kind: "still";
  width: number;
  height: number;
  seq: number;
  rgba: Uint8ClampedArray<ArrayBuffer>; // a view into the message, width x height x 4 bytes
};

export type ChangedRect = {
  kind: "rect";
  width: number; // the whole picture's
  height: number;
  seq: number;
  x: number;
  y: number;
  w: number;
  h: number;
  rgba: Uint8ClampedArray<ArrayBuffer>; // a view into the message, w x h x 4 bytes (4 when `fill`)
  fill: boolean; // the whole box is the one colour of `rgba`
};

export type ChangedRects = {
  kind: "rects";
  width: number; // the whole picture's
  height: number;
  seq: number;
  boxes: ChangedRect[];
};

export type EncodedUnit = {
  kind: "h264";
  width: number;
  height: number;
  seq: number;
  key: boolean;
  hevc: boolean;
  data: Uint8Array; // a view into the message
};

export type CursorState = { kind: "cursor"; shape: number; visible: boolean };

export type FrameMessage = StillFrame | ChangedRect | ChangedRects | EncodedUnit | CursorState | { kind: "other" };

const H264_MAGIC = [0x48, 0x32, 0x36, 0x34]; // "H264"
const RECT_MAGIC = [0x52, 0x45, 0x43, 0x54]; // "RECT"
const RECTS_MAGIC = [0x52, 0x45, 0x43, 0x53]; // "RECS"

function isH264(bytes: Uint8Array): boolean {
  return bytes.length >= H264_HEADER_BYTES && H264_MAGIC.every((b, i) => bytes[i] === b);
}

// A changed box whose fields agree with its length and lie inside its picture.
function parseRect(bytes: Uint8Array, view: DataView): ChangedRect | null {
  if (bytes.length < RECT_HEADER_BYTES || !RECT_MAGIC.every((b, i) => bytes[i] === b)) return null;
  const [width, height, seq, x, y, w, h] = [4, 8, 12, 16, 20, 24, 28].map((at) => view.getUint32(at, true)) as [
    number, number, number, number, number, number, number,
  ];
  const pixelBytes = bytes.length - RECT_HEADER_BYTES;
  const fill = pixelBytes === 4 && w * h > 1;
  if (x + w > width || y + h > height || (!fill && pixelBytes !== w * h * 4)) return null;
  const rgba = new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset + RECT_HEADER_BYTES, pixelBytes);
  return { kind: "rect", width, height, seq, x, y, w, h, rgba, fill };
}

// Changed boxes whose fields agree with the message's length and lie inside their picture.
function parseRects(bytes: Uint8Array, view: DataView): ChangedRects | null {
  if (bytes.length < RECTS_HEADER_BYTES || !RECTS_MAGIC.every((b, i) => bytes[i] === b)) return null;
  const [width, height, seq, count] = [4, 8, 12, 16].map((at) => view.getUint32(at, true)) as [
    number, number, number, number,
  ];
  const boxes: ChangedRect[] = [];
  let at = RECTS_HEADER_BYTES;
  for (let i = 0; i < count; i++) {
    if (at + RECTS_BOX_HEADER_BYTES > bytes.length) return null;
    const [x, y, w, h, n] = [0, 4, 8, 12, 16].map((o) => view.getUint32(at + o, true)) as [
      number, number, number, number, number,
    ];
    const fill = n === 4 && w * h > 1;
    const start = at + RECTS_BOX_HEADER_BYTES;
    if (w === 0 || h === 0 || x + w > width || y + h > height || (!fill && n !== w * h * 4) || start + n > bytes.length)
      return null;
    const rgba = new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset + start, n);
    boxes.push({ kind: "rect", width, height, seq, x, y, w, h, rgba, fill });
    at = start + n;
  }
  return at === bytes.length ? { kind: "rects", width, height, seq, boxes } : null;
}

export function parseFrameMessage(buffer: ArrayBuffer | Uint8Array): FrameMessage {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (isH264(bytes)) {
    const flags = view.getUint32(16, true);
    return {
      kind: "h264",
      width: view.getUint32(4, true),
      height: view.getUint32(8, true),
      seq: view.getUint32(12, true),
      key: (flags & 1) !== 0,
      hevc: (flags & 2) !== 0,
      data: bytes.subarray(H264_HEADER_BYTES),
    };
  }
  const rect = parseRect(bytes, view);
  if (rect) return rect;
  const rects = parseRects(bytes, view);
  if (rects) return rects;
  if (bytes.length === 7 && bytes[0] === 0x08) return { kind: "cursor", shape: bytes[1], visible: bytes[2] === 1 };
  if (bytes.length > STILL_HEADER_BYTES) {
    const width = view.getUint32(0, true);
    const height = view.getUint32(4, true);
    // A still is exactly its header and its pixels; an audio packet never is.
    if (width > 0 && height > 0 && bytes.length - STILL_HEADER_BYTES === width * height * 4) {
      return {
        kind: "still",
        width,
        height,
        seq: view.getUint32(8, true),
        rgba: new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset + STILL_HEADER_BYTES, width * height * 4),
      };
    }
  }
  return { kind: "other" };
}

export const clampU16 = (v: number) => Math.max(0, Math.min(0xffff, Math.round(v)));

// The frame acknowledgement the socket takes, in its short form: 0x11, the
// sequence (u32), flags 0, the render delay in ms (u16). Without a receive
// rate and jitter the controller adds its own measurements.
export function encodeVideoAck(seq: number, renderDelayMs: number): Uint8Array {
  const out = new Uint8Array(8);
  const view = new DataView(out.buffer);
  out[0] = 0x11;
  view.setUint32(1, seq >>> 0, true);
  view.setUint16(6, clampU16(renderDelayMs), true);
  return out;
}
