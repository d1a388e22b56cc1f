#include "zivara/client/inbound_media.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>

#include "proto/wire/rect_update.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara::client {
namespace {

using wevi_proto::wire::VideoFrameAck;
using wevi_proto::wire::VideoFrameCodec;
using Micros = std::chrono::microseconds;

constexpr double kJitterGapMs = 75;
constexpr auto kRateWindow = std::chrono::milliseconds(450);

std::uint16_t sat16(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535)); }

// Milliseconds since `t0` on the client's clock (0 when it went backwards).
template <class D>
std::int64_t since(const rt::Clock& clock, rt::MonoTime t0) {
  const auto now = clock.now();
  return now > t0 ? std::chrono::duration_cast<D>(now - t0).count() : 0;
}

void update_stats(WrpZivaraClient& c, rt::MonoTime t0, std::size_t bytes) {
  (void)c.rx_arrival_stats.with([&](ClientRxArrivalStats& s) {
    if (s.last_arrival) {
      const double dt =
          t0 > *s.last_arrival ? std::chrono::duration<double, std::milli>(t0 - *s.last_arrival).count() : 0.0;
      if (dt <= kJitterGapMs && s.prev_interval_ms > 0 && s.prev_interval_ms <= kJitterGapMs)
        s.jitter_ms = 0.15 * std::fabs(dt - s.prev_interval_ms) + 0.85 * s.jitter_ms;
      else if (dt > kJitterGapMs)
        s.jitter_ms *= 0.85;
      s.prev_interval_ms = dt;
    }
    s.last_arrival = t0;
    s.window_bytes = bytes > UINT64_MAX - s.window_bytes ? UINT64_MAX : s.window_bytes + bytes;
    s.total_bytes = bytes > UINT64_MAX - s.total_bytes ? UINT64_MAX : s.total_bytes + bytes;
    if (t0 >= s.window_start && t0 - s.window_start >= kRateWindow) {
      const double secs = std::chrono::duration<double>(t0 - s.window_start).count();
      const double kbytes = static_cast<double>(s.window_bytes) * 8.0 / 1000.0 / secs * 0.125;
      s.recv_rate_kBps = static_cast<std::uint16_t>(std::clamp(std::round(kbytes), 1.0, 65535.0));
      s.window_start = t0;
      s.window_bytes = 0;
    }
  });
}

void send_ack(WrpZivaraClient& c, const VideoFrameAck& ack) {
  auto bytes = enrich_ack(c, ack).encode_auto();
  if (c.try_send_udp_ctrl_now(bytes)) return;
  (void)c.queue_packet(std::move(bytes));
}

// A key-frame request for a still frame that did not decode: on the UDP
// control path when it takes it, and always on the session as well.
void send_keyframe_ack(WrpZivaraClient& c, std::uint32_t seq) {
  VideoFrameAck ack;
  ack.acked_seq = seq;
  ack.flags = wevi_proto::wire::kAckRequestKeyframe;
  auto bytes = enrich_ack(c, ack).encode_auto();
  (void)c.try_send_udp_ctrl_now(bytes);
  (void)c.queue_packet(std::move(bytes));
}

// A picture sent as the rectangles that changed, laid over a copy of the picture the store
// holds, which must be the one they count from (else nothing: the caller asks for a whole one).
std::optional<Bytes> apply_changed_rects(WrpZivaraClient& c, VideoFrameCodec codec, std::uint32_t w, std::uint32_t h,
                                         ByteView payload) {
  std::optional<Bytes> inflated;
  if (codec == VideoFrameCodec::ZlibRgbaRects) {
    if (payload.size() < 4) return std::nullopt;
    // Rectangles may overlap, but never by more than the picture twice over plus their headers.
    const std::size_t length = wevi_proto::wire::load_le<std::uint32_t>(payload, 0);
    if (length > std::size_t{w} * h * 8 + wevi_proto::wire::kMaxUpdateRects * 32) return std::nullopt;
    inflated = inflate_exact(payload.subspan(4), length);
    if (!inflated) return std::nullopt;
    payload = *inflated;
  }
  const auto update = wevi_proto::wire::decode_rect_update(payload, w, h);
  if (!update) return std::nullopt;
  const auto held = c.frame_store->latest();
  if (!held || !held->rgba || held->seq != update->base_seq || held->width != w || held->height != h ||
      held->rgba->size() != std::size_t{w} * h * 4)
    return std::nullopt;
  Bytes rgba(*held->rgba);
  wevi_proto::wire::apply_rect_update(*update, rgba, w);
  return rgba;
}

std::optional<Bytes> decode_still(WrpZivaraClient& c, VideoFrameCodec codec, std::uint32_t w, std::uint32_t h,
                                  ByteView payload) {
  const std::size_t n = std::size_t{w} * h;
  switch (codec) {
    case VideoFrameCodec::RawRgba:
      if (payload.size() < 4 * n) return std::nullopt;
      return Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(4 * n));
    case VideoFrameCodec::ZlibRgba:
      return inflate_exact(payload, 4 * n);
    case VideoFrameCodec::ZlibRgb565: {
      auto rgb565 = inflate_exact(payload, 2 * n);
      if (!rgb565) return std::nullopt;
      auto rgba = rgb565_to_rgba(*rgb565, 4 * n);
      (void)c.rgb565_reference.with(
          [&](std::optional<Rgb565Reference>& r) { r = Rgb565Reference{w, h, std::move(*rgb565)}; });
      return rgba;
    }
    case VideoFrameCodec::ZlibRgb565Delta: {
      auto delta = inflate_exact(payload, 2 * n);
      if (!delta) return std::nullopt;
      return c.rgb565_reference
          .with([&](std::optional<Rgb565Reference>& r) -> std::optional<Bytes> {
            if (!r || r->width != w || r->height != h || r->rgb565.size() != delta->size()) return std::nullopt;
            for (std::size_t i = 0; i < delta->size(); ++i) r->rgb565[i] ^= (*delta)[i];
            return rgb565_to_rgba(r->rgb565, 4 * n);
          })
          .value_or(std::nullopt);
    }
    case VideoFrameCodec::RgbaRects:
    case VideoFrameCodec::ZlibRgbaRects:
      return apply_changed_rects(c, codec, w, h, payload);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Bytes> inflate_exact(ByteView zlib, std::size_t expected) {
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor dec;
  if (!dec.d) return std::nullopt;
  // One byte of room past the expected size tells a longer stream apart.
  Bytes out(expected + 1);
  std::size_t got = 0;
  const auto r = libdeflate_zlib_decompress(dec.d, zlib.data(), zlib.size(), out.data(), out.size(), &got);
  if (r != LIBDEFLATE_SUCCESS || got != expected) return std::nullopt;
  out.resize(expected);
  return out;
}

std::optional<Bytes> rgb565_to_rgba(ByteView in, std::size_t len) {
  if (in.size() * 2 != len) return std::nullopt;
  Bytes out(len);
  const std::size_t pixels = std::min(len / 4, in.size() / 2);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < pixels; ++i, o += 4) {
    const unsigned v = in[2 * i] | (in[2 * i + 1] << 8);
    const unsigned r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
    o[0] = static_cast<std::uint8_t>(r5 << 3 | r5 >> 2);
    o[1] = static_cast<std::uint8_t>(g6 << 2 | g6 >> 4);
    o[2] = static_cast<std::uint8_t>(b5 << 3 | b5 >> 2);
    o[3] = 255;
  }
  return out;
}

VideoFrameAck enrich_ack(WrpZivaraClient& c, VideoFrameAck ack) {
  ack.flags |= c.pending_ack_flags.exchange(0);
  if (ack.rx_rate == 0 && ack.jitter_ms == 0) {
    (void)c.rx_arrival_stats.with([&](const ClientRxArrivalStats& s) {
      ack.jitter_ms = static_cast<std::uint16_t>(std::clamp(std::round(s.jitter_ms), 0.0, 65535.0));
      ack.rx_rate = s.recv_rate_kBps;
    });
  }
  return ack;
}

void ingest_inbound_video_packet(WrpZivaraClient& c, ByteView packet) {
  const rt::MonoTime t0 = c.clock().now();
  update_stats(c, t0, packet.size());
  auto decoded = wevi_proto::wire::VideoFrameHeader::decode_packet(packet);
  if (!decoded) return;
  const auto& h = decoded->header;
  if (h.codec == VideoFrameCodec::H264AnnexB || h.codec == VideoFrameCodec::HevcAnnexB) {
    EncodedH264Frame unit;
    unit.data = std::make_shared<const Bytes>(decoded->payload.begin(), decoded->payload.end());
    unit.width = h.width;
    unit.height = h.height;
    unit.seq = h.seq;
    unit.frame_extra = h.frame_meta;
    unit.keyframe = h.keyframe;
    unit.hevc = h.codec == VideoFrameCodec::HevcAnnexB;
    c.frame_store->store_h264(std::move(unit));
    if (c.ui_acks->load()) return;
    if (!h.keyframe && (h.seq & 1) != 0) return;
    c.client_stage_tenths_ms.store(sat16(since<Micros>(c.clock(), t0) / 100));
    VideoFrameAck ack;
    ack.acked_seq = h.seq;
    ack.render_delay_ms = sat16(since<std::chrono::milliseconds>(c.clock(), t0));
    send_ack(c, ack);
    return;
  }
  std::optional<Bytes> rgba;
  if (h.width >= 1 && h.width <= kMaxStillSide && h.height >= 1 && h.height <= kMaxStillSide)
    rgba = decode_still(c, h.codec, h.width, h.height, decoded->payload);
  if (!rgba) {
    if (h.codec != VideoFrameCodec::RawRgba && h.codec != VideoFrameCodec::Png) send_keyframe_ack(c, h.seq);
    return;
  }
  c.client_stage_tenths_ms.store(sat16(since<Micros>(c.clock(), t0) / 100));
  c.frame_store->store(
      DecodedZivaraFrame{std::make_shared<const Bytes>(std::move(*rgba)), h.width, h.height, h.seq, h.frame_meta});
  VideoFrameAck ack;
  ack.acked_seq = h.seq;
  ack.render_delay_ms = sat16(since<std::chrono::milliseconds>(c.clock(), t0));
  send_ack(c, ack);
}

void ingest_inbound_audio_packet(WrpZivaraClient& c, ByteView p) {
  if (p.size() < 16 || p[0] != 0x13) return;
  const std::size_t len = 16 + wevi_proto::wire::load_le<std::uint16_t>(p, 14);
  if (p.size() < len) return;
  const auto seq = wevi_proto::wire::load_le<std::uint32_t>(p, 8);
  auto queued = c.audio_packets.with([&](std::deque<AudioPacket>& q) {
    if (std::any_of(q.begin(), q.end(), [&](const AudioPacket& a) { return a.first == seq; })) return false;
    while (q.size() > kMaxQueuedAudioPackets - 1) q.pop_front();
    q.emplace_back(seq, std::make_shared<const Bytes>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len)));
    return true;
  });
  if (queued && !*queued) return;
  c.bump_audio_changes();
}

std::pair<std::uint32_t, std::vector<SharedBytes>> drain_audio_packets(WrpZivaraClient& c, std::uint32_t last_seq) {
  std::vector<SharedBytes> out;
  std::deque<AudioPacket> taken;
  if (!c.audio_packets.with([&](std::deque<AudioPacket>& q) { taken.swap(q); })) return {last_seq, {}};
  for (auto& [seq, bytes] : taken) {
    if (last_seq == 0 || static_cast<std::int32_t>(seq - last_seq) > 0) {
      last_seq = seq;
      out.push_back(std::move(bytes));
    }
  }
  return {last_seq, std::move(out)};
}

}  // namespace wevi_zivara::client
