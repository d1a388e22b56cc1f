// Where a view's frames come from: the loopback frame socket (a ticket as
// its first message, then the host's messages pushed as they come), or, when
// no socket can be had, `poll_zivara_frame` with one poll in flight.

import { encodeVideoAck, parseFrameMessage, type FrameMessage } from "./frames";

export interface FrameFeed {
  // The view painted frame `seq` `delayMs` after it arrived.
  ack(seq: number, delayMs: number): void;
  close(): void;
}

export type FeedHandlers = {
  onMessage: (msg: FrameMessage, bytes: number) => void;
  // The feed ended without `close()`; `delivered` tells whether any message came.
  onEnded: (delivered: boolean) => void;
};

type SocketLike = Pick<WebSocket, "send" | "close" | "readyState"> & {
  binaryType: BinaryType;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
};

export function frameSocketUrl(port: number): string {
  return `ws://127.0.0.1:${port}/`;
}

export class FrameSocketFeed implements FrameFeed {
  private readonly ws: SocketLike;
  private delivered = false;
  private closed = false;

  constructor(
    port: number,
    ticket: string,
    private readonly handlers: FeedHandlers,
    open: (url: string) => SocketLike = (url) => new WebSocket(url),
  ) {
    this.ws = open(frameSocketUrl(port));
    this.ws.binaryType = "arraybuffer";
    // The ticket travels only in the first message, never in the address.
    this.ws.onopen = () => this.ws.send(JSON.stringify({ op: "auth", ticket }));
    this.ws.onmessage = (ev) => {
      if (!(ev.data instanceof ArrayBuffer)) return;
      this.delivered = true;
      this.handlers.onMessage(parseFrameMessage(ev.data), ev.data.byteLength);
    };
    this.ws.onclose = () => this.end();
    this.ws.onerror = () => this.end();
  }

  ack(seq: number, delayMs: number): void {
    if (this.ws.readyState === 1) this.ws.send(encodeVideoAck(seq, delayMs));
  }

  close(): void {
    this.closed = true;
    this.ws.onclose = this.ws.onerror = this.ws.onmessage = null;
    this.ws.close();
  }

  private end(): void {
    if (this.closed) return;
    this.closed = true;
    this.handlers.onEnded(this.delivered);
  }
}

export type PollFrame = (lastSeq: number) => Promise<Uint8Array>;
export type SendAck = (seq: number, delayMs: number) => void;

// Polls again at once after a packet, after `idleMs` after an empty answer,
// and after `errorMs` after a failed poll.
export class FramePollFeed implements FrameFeed {
  private lastSeq = 0;
  private closed = false;

  constructor(
    private readonly poll: PollFrame,
    private readonly sendAck: SendAck,
    private readonly handlers: FeedHandlers,
    private readonly wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
    private readonly idleMs = 8,
    private readonly errorMs = 250,
  ) {
    void this.run();
  }

  ack(seq: number, delayMs: number): void {
    if (!this.closed) this.sendAck(seq, delayMs);
  }

  close(): void {
    this.closed = true;
  }

  private async run(): Promise<void> {
    while (!this.closed) {
      let bytes: Uint8Array | null = null;
      try {
        bytes = await this.poll(this.lastSeq);
      } catch {
        await this.wait(this.errorMs);
        continue;
      }
      if (this.closed) return;
      if (bytes.length === 0) {
        await this.wait(this.idleMs);
        continue;
      }
      const msg = parseFrameMessage(bytes);
      if (msg.kind === "still" || msg.kind === "h264") this.lastSeq = msg.seq;
      this.handlers.onMessage(msg, bytes.length);
    }
  }
}
