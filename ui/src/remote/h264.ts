// H.264 (and HEVC) access units from the host, decoded by WebCodecs. Units
// are Annex B, so the decoder is configured without a description; it
// starts at a key frame and, after an error or a backlog, drops units up to
// the next key frame and asks the host for one.

import type { EncodedUnit } from "./frames";

export const H264_CODEC = "avc1.42E01E";
export const HEVC_CODEC = "hev1.1.6.L93.B0";
// Units waiting in the decoder beyond this are a backlog: start again at a key frame.
export const MAX_DECODE_QUEUE = 6;

type DecoderClass = typeof VideoDecoder;

function decoderClass(): DecoderClass | undefined {
  return (globalThis as { VideoDecoder?: DecoderClass }).VideoDecoder;
}

export async function supportsCodec(codec: string, Decoder = decoderClass()): Promise<boolean> {
  if (!Decoder?.isConfigSupported) return false;
  try {
    return (await Decoder.isConfigSupported({ codec })).supported === true;
  } catch {
    return false;
  }
}

let h264Probe: Promise<boolean> | null = null;

// Whether this web view decodes H.264, asked once: the first answer holds the
// page's thread while GStreamer starts, so the stream asks after its first picture.
export function probeH264(): Promise<boolean> {
  h264Probe ??= supportsCodec(H264_CODEC);
  return h264Probe;
}

export class UnitDecoder {
  private decoder: VideoDecoder | null = null;
  private codec = "";
  private waitingForKey = true;

  constructor(
    private readonly onFrame: (frame: VideoFrame, seq: number) => void,
    private readonly askKeyframe: () => void,
    private readonly Decoder: DecoderClass | undefined = decoderClass(),
  ) {}

  push(unit: EncodedUnit): void {
    if (!this.Decoder) return;
    if (this.decoder && this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) this.restart();
    if (this.waitingForKey && !unit.key) return;
    const codec = unit.hevc ? HEVC_CODEC : H264_CODEC;
    if (!this.decoder || this.decoder.state === "closed" || codec !== this.codec) this.open(codec, unit);
    if (!this.decoder) return;
    try {
      this.decoder.decode(
        new EncodedVideoChunk({ type: unit.key ? "key" : "delta", timestamp: unit.seq, data: unit.data }),
      );
      this.waitingForKey = false;
    } catch {
      this.restart();
    }
  }

  close(): void {
    this.shut();
  }

  private open(codec: string, unit: EncodedUnit): void {
    this.shut();
    const Decoder = this.Decoder!;
    try {
      const d = new Decoder({
        output: (frame) => this.onFrame(frame, frame.timestamp),
        error: () => this.restart(),
      });
      d.configure({ codec, codedWidth: unit.width, codedHeight: unit.height, optimizeForLatency: true });
      this.decoder = d;
      this.codec = codec;
    } catch {
      this.decoder = null;
    }
  }

  private restart(): void {
    this.shut();
    this.waitingForKey = true;
    this.askKeyframe();
  }

  private shut(): void {
    const d = this.decoder;
    this.decoder = null;
    this.codec = "";
    if (d && d.state !== "closed") {
      try {
        d.close();
      } catch {
        // already closed by its own error
      }
    }
  }
}
