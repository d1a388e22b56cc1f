// One terminal on the host, shown by a terminal screen (xterm.js in the
// view): opened or attached, its output fetched by polling (one poll in
// flight, sooner while output flows), input and size sent as they change.

import type { RemoteApi, TerminalAttached } from "./api";
import { base64ToBytes, bytesToBase64, textToBase64 } from "./base64";

export interface TerminalScreen {
  write(data: Uint8Array): void;
  reset(): void;
}

export type TerminalEvents = {
  onExit: (code: number | null, reason: string | null) => void;
  onError: (reason: unknown) => void;
};

export const POLL_FAST_MS = 16;
export const POLL_IDLE_MS = 200;

export class TerminalSession {
  termId = "";
  termNum = -1;
  // Just past the last output byte shown, for a later attach.
  latestOffset: number | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private delay = POLL_FAST_MS;
  private polling = false;
  private stopped = false;
  private size = { cols: 0, rows: 0 };

  constructor(
    private readonly api: RemoteApi,
    private readonly screen: TerminalScreen,
    private readonly events: TerminalEvents,
  ) {}

  async open(cols: number, rows: number): Promise<void> {
    this.start(await this.api.openTerminal(cols, rows), cols, rows);
  }

  async attach(termId: string, cols: number, rows: number, knownOffset?: number): Promise<void> {
    this.start(await this.api.attachTerminal(termId, cols, rows, knownOffset), cols, rows);
  }

  input(data: string): void {
    this.send(textToBase64(data));
  }

  // Bytes given as a string of char codes 0..255 (xterm.js's binary input).
  inputBinary(data: string): void {
    this.send(bytesToBase64(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
  }

  get active(): boolean {
    return this.termNum >= 0 && !this.stopped;
  }

  private send(base64: string): void {
    if (!this.active || base64 === "") return;
    this.api.writeTerminal(this.termNum, base64);
    this.soon();
  }

  resize(cols: number, rows: number): void {
    if (!this.active) return;
    if (cols === this.size.cols && rows === this.size.rows) return;
    this.size = { cols, rows };
    this.api.resizeTerminal(this.termNum, cols, rows);
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.timer);
  }

  private start(view: TerminalAttached, cols: number, rows: number): void {
    this.termId = view.summary.term_id;
    this.termNum = view.term_num;
    this.size = { cols, rows };
    this.stopped = false;
    if (view.hydrate_mode === "vt_snapshot") this.screen.reset();
    const payload = base64ToBytes(view.payload_base64);
    if (payload.length) this.screen.write(payload);
    this.schedule(0);
  }

  private soon(): void {
    this.delay = POLL_FAST_MS;
    if (!this.polling) this.schedule(POLL_FAST_MS);
  }

  private schedule(ms: number): void {
    clearTimeout(this.timer);
    if (!this.stopped) this.timer = setTimeout(() => void this.poll(), ms);
  }

  private async poll(): Promise<void> {
    if (this.stopped || this.polling) return;
    this.polling = true;
    try {
      const out = await this.api.pollTerminal(this.termNum);
      if (this.stopped) return;
      const bytes = base64ToBytes(out.data_base64);
      if (bytes.length) this.screen.write(bytes);
      if (out.latest_offset !== null) this.latestOffset = out.latest_offset;
      this.delay = bytes.length ? POLL_FAST_MS : Math.min(POLL_IDLE_MS, this.delay * 2);
      if (out.exit_code !== null || out.exit_reason !== null) {
        this.stop();
        this.events.onExit(out.exit_code, out.exit_reason);
        return;
      }
    } catch (e) {
      this.delay = POLL_IDLE_MS;
      this.events.onError(e);
    } finally {
      this.polling = false;
    }
    this.schedule(this.delay);
  }
}
