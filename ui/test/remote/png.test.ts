import { deflateSync } from "node:zlib";

import { describe, expect, it } from "vitest";

import { decodePng } from "../../e2e/support/png";

const paeth = (a: number, b: number, c: number) => {
  const p = a + b - c;
  const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
};

function chunk(type: string, body: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "latin1");
  return Buffer.concat([head, body, Buffer.alloc(4)]); // the decoder does not check CRCs
}

// A PNG whose row y is written with filter y % 5, so every filter is read back.
function encode(width: number, height: number, channels: 3 | 4, px: (x: number, y: number) => number[]) {
  const stride = width * channels;
  const rows: number[][] = [];
  for (let y = 0; y < height; y++) {
    const row: number[] = [];
    for (let x = 0; x < width; x++) row.push(...px(x, y).slice(0, channels));
    rows.push(row);
  }
  const raw: number[] = [];
  rows.forEach((row, y) => {
    const f = y % 5;
    raw.push(f);
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? row[i - channels]! : 0;
      const up = y > 0 ? rows[y - 1]![i]! : 0;
      const corner = y > 0 && i >= channels ? rows[y - 1]![i - channels]! : 0;
      const pred = [0, left, up, (left + up) >> 1, paeth(left, up, corner)][f]!;
      raw.push((row[i]! - pred) & 0xff);
    }
  });
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.from(raw))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

describe("screenshot pixels", () => {
  it.each([3, 4] as const)("reads every filter of a %i-channel PNG", (channels) => {
    const px = (x: number, y: number) => [(x * 37 + y * 11) & 0xff, (x * x + y) & 0xff, (y * 53 - x) & 0xff, 255];
    const img = decodePng(encode(13, 11, channels, px));
    expect([img.width, img.height]).toEqual([13, 11]);
    for (let y = 0; y < 11; y++) for (let x = 0; x < 13; x++) expect(img.pixel(x, y)).toEqual(px(x, y).slice(0, 3));
  });

  it("refuses what is not an 8-bit PNG", () => {
    expect(() => decodePng(Buffer.from("GIF89a........"))).toThrow("not a PNG");
  });
});
