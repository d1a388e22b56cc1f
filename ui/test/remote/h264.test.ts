import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { EncodedUnit } from "../../src/remote/frames";
import { H264_CODEC, HEVC_CODEC, MAX_DECODE_QUEUE, supportsCodec, UnitDecoder } from "../../src/remote/h264";

// A VideoDecoder stand-in that records its configuration and chunks.
class FakeDecoder {
  static made: FakeDecoder[] = [];
  state = "unconfigured";
  decodeQueueSize = 0;
  config: VideoDecoderConfig | null = null;
  chunks: { type: string; timestamp: number; data: number[] }[] = [];
  constructor(readonly init: VideoDecoderInit) {
    FakeDecoder.made.push(this);
  }
  configure(c: VideoDecoderConfig) {
    this.config = c;
    this.state = "configured";
  }
  decode(c: { type: string; timestamp: number; data: Uint8Array }) {
    this.chunks.push({ type: c.type, timestamp: c.timestamp, data: [...c.data] });
  }
  close() {
    this.state = "closed";
  }
  static isConfigSupported = vi.fn(async (c: VideoDecoderConfig) => ({ supported: c.codec === H264_CODEC }));
}

const unit = (seq: number, key: boolean, hevc = false): EncodedUnit => ({
  kind: "h264",
  width: 640,
  height: 360,
  seq,
  key,
  hevc,
  data: new Uint8Array([0, 0, 0, 1, seq & 0xff]),
});

describe("H.264 through WebCodecs", () => {
  beforeEach(() => {
    FakeDecoder.made = [];
    vi.stubGlobal(
      "EncodedVideoChunk",
      class {
        constructor(init: { type: string; timestamp: number; data: Uint8Array }) {
          Object.assign(this, init);
        }
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  it("asks the web view whether it decodes a codec", async () => {
    const D = FakeDecoder as unknown as typeof VideoDecoder;
    expect(await supportsCodec(H264_CODEC, D)).toBe(true);
    expect(await supportsCodec(HEVC_CODEC, D)).toBe(false);
    expect(await supportsCodec(H264_CODEC, undefined)).toBe(false);
    const throwing = { isConfigSupported: () => Promise.reject(new Error("no")) } as unknown as typeof VideoDecoder;
    expect(await supportsCodec(H264_CODEC, throwing)).toBe(false);
  });

  it("starts at a key frame, configured for Annex B units of the unit's size", () => {
    const d = new UnitDecoder(() => {}, () => {}, FakeDecoder as unknown as typeof VideoDecoder);
    d.push(unit(1, false));
    expect(FakeDecoder.made).toHaveLength(0);
    d.push(unit(2, true));
    d.push(unit(3, false));
    const fake = FakeDecoder.made[0];
    expect(fake.config).toEqual({ codec: H264_CODEC, codedWidth: 640, codedHeight: 360, optimizeForLatency: true });
    expect(fake.chunks.map((c) => [c.type, c.timestamp])).toEqual([
      ["key", 2],
      ["delta", 3],
    ]);
  });

  it("hands decoded frames on with the unit's sequence", () => {
    const got: [number, number][] = [];
    const d = new UnitDecoder((f, seq) => got.push([f.timestamp, seq]), () => {}, FakeDecoder as unknown as typeof VideoDecoder);
    d.push(unit(5, true));
    FakeDecoder.made[0].init.output({ timestamp: 5 } as VideoFrame);
    expect(got).toEqual([[5, 5]]);
  });

  it.each([
    ["a decoder error", (f: FakeDecoder) => f.init.error(new DOMException("bad"))],
    ["a backlog", (f: FakeDecoder) => (f.decodeQueueSize = MAX_DECODE_QUEUE + 1)],
  ])("after %s drops units up to the next key frame and asks for one", (_what, trouble) => {
    const asks: number[] = [];
    const d = new UnitDecoder(() => {}, () => asks.push(1), FakeDecoder as unknown as typeof VideoDecoder);
    d.push(unit(1, true));
    trouble(FakeDecoder.made[0]);
    d.push(unit(2, false));
    d.push(unit(3, false));
    d.push(unit(4, true));
    expect(asks).toHaveLength(1);
    expect(FakeDecoder.made[0].state).toBe("closed");
    expect(FakeDecoder.made.at(-1)!.chunks.map((c) => c.timestamp)).toEqual([4]);
  });

  it("configures HEVC for HEVC units", () => {
    const d = new UnitDecoder(() => {}, () => {}, FakeDecoder as unknown as typeof VideoDecoder);
    d.push(unit(1, true, true));
    expect(FakeDecoder.made[0].config?.codec).toBe(HEVC_CODEC);
  });
});
