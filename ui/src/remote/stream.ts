// The live screen of one host's target: subscribes the window, takes frames
// from the frame socket (or by polling when no socket can be had), decodes
// H.264 when this web view can, paints the newest frame and acknowledges it.

import { errorText } from "../ipc/invoke";
import type { RemoteApi } from "./api";
import type { BegunStream } from "./begun_stream";
import { FramePollFeed, FrameSocketFeed, type FeedHandlers, type FrameFeed } from "./frame_feed";
import type { FrameMessage } from "./frames";
import { FrameTimings } from "./frame_timings";
import { probeH264, UnitDecoder } from "./h264";
import { Painter, type PaintStats, type PaintSurface } from "./painter";

export type StreamStatus = "starting" | "live" | "polling" | "failed";

export type StreamEvents = {
  onStatus: (status: StreamStatus, detail?: string) => void;
  onFrameSize: (width: number, height: number) => void;
  onCursor: (shape: number, visible: boolean) => void;
  // A picture was painted on the canvas (the status line's rate counts these).
  onPainted?: () => void;
};

// A socket that ends without delivering anything this many times in a row
// gives way to polling.
export const SOCKET_ATTEMPTS = 3;
// Key-frame requests of the decoder at most this often.
export const KEYFRAME_SPACING_MS = 250;
// User-timing marks of the way to the first picture, once each and in this order: the stream
// started, its subscription answered, the first message with a picture came from the feed, and
// the first frame was painted (how long a connect took to show the screen).
// bench/ui_remote_screen reads them.
export const STREAM_START_MARK = "wevi-stream-start";
export const SUBSCRIBED_MARK = "wevi-stream-subscribed";
export const FIRST_PICTURE_MARK = "wevi-first-picture-message";
export const FIRST_FRAME_MARK = "wevi-first-frame";
// Whether this view decodes H.264 is asked after the first picture, or after this long without one.
export const PROBE_AFTER_MS = 1000;

export type StreamDeps = {
  // The first subscription and ticket, when the page asked them before the screen was laid out.
  begun?: BegunStream;
  openSocket?: ConstructorParameters<typeof FrameSocketFeed>[3];
  decoderSupported?: () => Promise<boolean>;
  // Resolves after `ms`; a timer by default.
  wait?: (ms: number) => Promise<void>;
  schedule?: (cb: () => void) => void;
  now?: () => number;
};

export class StreamController {
  readonly painter: Painter;
  private feed: FrameFeed | null = null;
  private decoder: UnitDecoder | null = null;
  private h264 = false;
  private stopped = false;
  // The host answered the first subscription.
  private subscribed = false;
  private failedSockets = 0;
  private pictures = 0;
  private size = { width: 0, height: 0 };
  private lastKeyframeAsk = -Infinity;
  private readonly now: () => number;
  private readonly timings: FrameTimings;
  private firstPicture!: () => void;
  private readonly pictured = new Promise<void>((r) => (this.firstPicture = r));

  constructor(
    private readonly api: RemoteApi,
    surface: PaintSurface,
    private readonly events: StreamEvents,
    private readonly deps: StreamDeps = {},
  ) {
    this.now = deps.now ?? (() => performance.now());
    this.timings = new FrameTimings(this.now);
    this.painter = new Painter(
      surface,
      (p) => {
        if (this.painter.stats.painted === 1) {
          performance.mark?.(FIRST_FRAME_MARK);
          this.firstPicture();
        }
        this.timings.painted(p.seq, p.delayMs);
        this.feed?.ack(p.seq, p.delayMs);
        this.events.onPainted?.();
      },
      deps.schedule,
      this.now,
    );
  }

  get stats(): PaintStats {
    return this.painter.stats;
  }

  // Subscribes at once for the host's pictures without H.264. Whether this view
  // decodes H.264 is asked after the first picture shows (or after a while without
  // one): the first answer of a web process holds the page's thread about 0.1 s
  // while GStreamer starts. A view that does subscribes again, asking for it.
  async start(): Promise<void> {
    this.events.onStatus("starting");
    performance.mark?.(STREAM_START_MARK);
    // The frame socket opens beside the subscription: its ticket and handshake are
    // done by the time the host answers, and the socket hands the page the first
    // picture as soon as the controller holds it. The status waits for the answer.
    const begun = this.deps.begun;
    const [subscribed] = await Promise.all([this.subscribe(begun?.subscribed), this.connect(begun?.ticket)]);
    if (!subscribed) {
      this.feed?.close();
      this.feed = null;
      return;
    }
    performance.mark?.(SUBSCRIBED_MARK);
    this.subscribed = true;
    this.announceFeed();
    const wait = this.deps.wait ?? ((ms) => new Promise<void>((r) => setTimeout(r, ms)));
    await Promise.race([this.pictured, wait(PROBE_AFTER_MS)]);
    if (this.stopped || !(await (this.deps.decoderSupported ?? probeH264)()) || this.stopped) return;
    this.h264 = true;
    this.decoder = new UnitDecoder(
      (frame, seq) => this.painter.showVideoFrame(frame, seq),
      () => this.askKeyframe(),
    );
    if (await this.subscribe()) this.requestKeyframe();
  }

  // The host was connected again (a new client of the same host): subscribes
  // it. The frame socket moves to the new client by itself and stays; a
  // poller starts afresh, since the new client numbers its frames anew.
  async resume(): Promise<void> {
    this.events.onStatus("starting");
    if (!(await this.subscribe())) return;
    if (this.decoder) this.requestKeyframe();
    if (this.feed instanceof FrameSocketFeed) {
      this.events.onStatus("live");
      return;
    }
    this.feed?.close();
    this.feed = null;
    this.failedSockets = 0;
    await this.connect();
  }

  requestKeyframe(): void {
    this.lastKeyframeAsk = this.now();
    this.api.requestKeyframe();
  }

  async stop(): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    this.feed?.close();
    this.feed = null;
    this.decoder?.close();
    this.painter.close();
    await this.api.unsubscribe().catch(() => {});
  }

  // Subscribes, or waits for `asked`, a subscription already asked for.
  private async subscribe(asked?: Promise<unknown>): Promise<boolean> {
    try {
      await (asked ?? this.api.subscribe(this.h264));
    } catch (e) {
      if (!this.stopped) this.events.onStatus("failed", errorText(e));
      return false;
    }
    return !this.stopped;
  }

  private askKeyframe(): void {
    if (this.now() - this.lastKeyframeAsk >= KEYFRAME_SPACING_MS) this.requestKeyframe();
  }

  // Opens the frame socket with `asked`, a ticket already asked for, or a new one; polls when
  // none can be had.
  private async connect(asked?: BegunStream["ticket"]): Promise<void> {
    const handlers: FeedHandlers = {
      onMessage: (m) => this.take(m),
      onEnded: (delivered) => void this.socketEnded(delivered),
    };
    const ticket =
      this.failedSockets < SOCKET_ATTEMPTS
        ? await (asked ?? this.api.frameTicket()).catch(() => ({ port: 0, ticket: "" }))
        : null;
    if (this.stopped) return;
    this.feed =
      ticket && ticket.port !== 0 && ticket.ticket !== ""
        ? new FrameSocketFeed(ticket.port, ticket.ticket, handlers, this.deps.openSocket)
        : new FramePollFeed(
            (lastSeq) => this.api.pollFrame(lastSeq),
            (seq, delay) => this.api.videoAck(seq, Math.round(delay)),
            handlers,
          );
    this.announceFeed();
  }

  // Tells where the frames come from, once the host has answered the first subscription.
  private announceFeed(): void {
    if (!this.subscribed || !this.feed) return;
    this.events.onStatus(this.feed instanceof FrameSocketFeed ? "live" : "polling");
  }

  private async socketEnded(delivered: boolean): Promise<void> {
    this.feed = null;
    if (this.stopped) return;
    this.failedSockets = delivered ? 0 : this.failedSockets + 1;
    // A fresh socket wants a key frame to start its decoder from.
    if (this.decoder) this.askKeyframe();
    await this.connect();
  }

  private take(m: FrameMessage): void {
    if ((m.kind === "still" || m.kind === "rect" || m.kind === "rects" || m.kind === "h264") && ++this.pictures === 1)
      performance.mark?.(FIRST_PICTURE_MARK);
    switch (m.kind) {
      case "still":
        this.timings.arrived(m.seq, "still");
        this.resized(m.width, m.height);
        this.painter.showStill(m.rgba, m.width, m.height, m.seq);
        break;
      case "rect":
        this.timings.arrived(m.seq, "still");
        this.painter.showRect(m);
        break;
      case "rects":
        this.timings.arrived(m.seq, "still");
        this.painter.showRects(m);
        break;
      case "h264":
        this.timings.arrived(m.seq, "h264");
        this.resized(m.width, m.height);
        if (this.decoder) this.decoder.push(m);
        break;
      case "cursor":
        this.events.onCursor(m.shape, m.visible);
        break;
      default:
        break;
    }
  }

  private resized(width: number, height: number): void {
    if (width === this.size.width && height === this.size.height) return;
    this.size = { width, height };
    this.events.onFrameSize(width, height);
  }
}
