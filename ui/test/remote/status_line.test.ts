import { describe, expect, it } from "vitest";

import { translator } from "../../src/i18n/i18n";
import type { LiveMeta } from "../../src/remote/api";
import { formatRate, PAINT_RATE_WINDOW_MS, PaintRate, statusParts, type StatusView } from "../../src/remote/status_line";

const meta: LiveMeta = {
  cursor_css: "default",
  cursor_visible: true,
  clipboard_seq: 0,
  clipboard_text: null,
  live_rtt_ms: 3,
  udp_active: false,
  transport_kind: "direct_p2p",
  addr: "127.0.0.1:9000",
  trust_asked: false,
  session_state: "connected",
  capture_ms: 1,
  encode_ms: 1,
  decode_ms: 1,
  session_serial: 1,
};

describe("the rate of pictures painted", () => {
  it("counts a picture painted every two seconds as a rate above 0 at every reading", () => {
    const r = new PaintRate(0);
    const readings: number[] = [];
    for (let now = 0; now <= 30_000; now += 250) {
      if (now % 2_000 === 250) r.painted(now);
      if (now >= 1_000) readings.push(r.perSecond(now));
    }
    expect(Math.min(...readings)).toBeGreaterThan(0);
    // Over whole windows: 2 or 3 paints in five seconds.
    expect(readings.slice(40).every((v) => v >= 0.4 && v <= 0.6)).toBe(true);
  });

  it.each([
    ["60 paints a second", 1000 / 60, 60, 0],
    ["one paint a second", 1000, 1, 5],
    ["two paints a second", 500, 2, 5],
  ])("reads %s as its rate once a window has passed", (_, every, rate, digits) => {
    const r = new PaintRate(0);
    for (let now = every; now <= 20_000 + 1e-6; now += every) r.painted(now);
    expect(r.perSecond(20_000 + 1e-6)).toBeCloseTo(rate, digits);
  });

  it("falls to 0 once nothing was painted for a whole window, and forgets paints before a restart", () => {
    const r = new PaintRate(0);
    for (let now = 0; now < 3_000; now += 100) r.painted(now);
    expect(r.perSecond(3_000)).toBeCloseTo(10, 5);
    expect(r.perSecond(3_000 + PAINT_RATE_WINDOW_MS)).toBe(0);
    r.restart(10_000);
    r.painted(10_100);
    expect(r.perSecond(10_200)).toBe(1);
  });

  it.each([
    [0, "0"],
    [0.4, "0.4"],
    [0.25, "0.3"],
    [1, "1"],
    [2.56, "2.6"],
    [9.96, "10"],
    [59.6, "60"],
  ])("shows %s as %s", (v, shown) => {
    expect(formatRate(v)).toBe(shown);
  });
});

describe("the status line", () => {
  const view = (v: Partial<StatusView>): StatusView => ({ session: "connected", stream: "live", fps: 0.4, meta, ...v });

  it.each<[string, Partial<StatusView>, string[]]>([
    ["live", {}, ["Live", "0.4 fps · 3 ms · direct_p2p"]],
    ["polling", { stream: "polling", fps: 12.4 }, ["Live (without the frame socket)", "12 fps · 3 ms · direct_p2p"]],
    ["live before any metadata", { meta: null }, ["Live"]],
    ["starting", { stream: "starting" }, ["Starting the stream…"]],
    ["failed", { stream: "failed", detail: "no target" }, ["The stream could not start: no target"]],
    ["host gone", { session: "lost" }, ["Not connected"]],
    ["host gone while the stream failed", { session: "lost", stream: "failed", detail: "x" }, ["Not connected"]],
    ["reconnecting", { session: "reconnecting" }, ["Reconnecting…"]],
  ])("%s", (_, v, parts) => {
    expect(statusParts(view(v), translator("en-US"))).toEqual(parts);
  });

  it("says the session's state in Chinese", () => {
    const t = translator("zh-CN");
    expect(statusParts(view({ session: "lost" }), t)).toEqual(["未连接"]);
    expect(statusParts(view({}), t)).toEqual(["实时", "0.4 帧/秒 · 3 毫秒 · direct_p2p"]);
  });
});
