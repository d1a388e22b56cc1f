// The remote screen's status line: while the host is connected, the stream's
// state with the rate of pictures painted on the canvas, the round trip and
// the transport; once it is not, only the session's state, so that a stale
// "Live" never stands beside a host that went away.
import type { Translate } from "../i18n/i18n";
import type { LiveMeta } from "./api";
import type { StreamStatus } from "./stream";

export type SessionState = "connected" | "lost" | "reconnecting";

// Paints are counted over this window: a picture that changes every few
// seconds reads as a rate below one instead of a second of 1 and seconds of 0.
export const PAINT_RATE_WINDOW_MS = 5_000;

// Pictures painted per second over the last window, from the times of the paints.
export class PaintRate {
  private times: number[] = [];
  constructor(private startedAt: number) {}

  painted(now: number): void {
    this.times.push(now);
    this.trim(now);
  }

  // A new start (a reconnect): paints before it no longer count.
  restart(now: number): void {
    this.times = [];
    this.startedAt = now;
  }

  perSecond(now: number): number {
    this.trim(now);
    // Before a whole window has passed, over the time since the start (at least a second).
    const span = Math.min(PAINT_RATE_WINDOW_MS, Math.max(1_000, now - this.startedAt));
    return (this.times.length * 1_000) / span;
  }

  private trim(now: number): void {
    let old = 0;
    while (old < this.times.length && this.times[old]! <= now - PAINT_RATE_WINDOW_MS) old++;
    if (old) this.times.splice(0, old);
  }
}

// Whole numbers from 10 up, one decimal below ("0.4", "2.5", "1").
export function formatRate(perSecond: number): string {
  if (perSecond >= 10) return String(Math.round(perSecond));
  return String(Math.round(perSecond * 10) / 10);
}

export type StatusView = {
  session: SessionState;
  stream: StreamStatus;
  detail?: string;
  fps: number;
  meta: LiveMeta | null;
};

// The line's parts, joined by " · " where it is shown.
export function statusParts(v: StatusView, t: Translate): string[] {
  if (v.session !== "connected") return [t(`vm.session.${v.session}`)];
  if (v.stream === "failed") return [t("vm.status.failed", { detail: v.detail ?? "" })];
  const state = t(`vm.status.${v.stream}`);
  if (v.stream === "starting" || !v.meta) return [state];
  return [state, t("vm.stats", { fps: formatRate(v.fps), rtt: v.meta.live_rtt_ms, transport: v.meta.transport_kind })];
}
