// Host media into a client: records of [kind, length u16 LE, bytes].
//   kind 0: a video frame packet (0x10 put in front); its height is taken
//           modulo 520 so one input cannot ask for gigabytes
//   kind 1: an audio packet (0x13 put in front)
//   kind 2: an access unit for store_h264: seq u32, flags (bit 0 key frame,
//           bit 1 HEVC), then the unit; then two decoder loops hand out
//   kind 3: time passes (first byte, ms), gap-wait hints from the next bytes
// Checks: decoded stills are exactly width x height x 4 bytes, the queue
// stays within 96 units and 64 MiB, delivered_seq never falls between resets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/fuzz_target.hpp"
#include "support/local_client.hpp"
#include "zivara/client/client.hpp"

namespace fuzz_media_ingest {

namespace cl = wevi_zivara::client;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Reader {
  std::uint32_t last = 0;
  void drain(cl::LatestZivaraFrameStore& store) {
    for (int i = 0; i < 200; ++i) {
      auto p = store.encode_next_h264_packet(last);
      if (p.packet.empty()) return;
      check(p.packet.size() >= 20);
      last = p.seq;
    }
  }
};

}  // namespace

WEVI_FUZZ_TARGET(fuzz_media_ingest)(const std::uint8_t* data, std::size_t size) {
  wevi_fuzz::LocalClient local;
  auto& client = local.client;
  auto& clock = local.clock;
  auto& packets = local.packets();
  auto& store = *client.frame_store;
  Reader a, b;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t kind = data[pos] & 3;
    const std::size_t len = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    const std::uint8_t* body = data + pos + 3;
    pos += 3 + len;
    const auto epoch = store.reset_epoch();
    const auto delivered = store.delivered_seq();
    if (kind == 0 || kind == 1) {
      cl::Bytes p{static_cast<std::uint8_t>(kind == 0 ? 0x10 : 0x13)};
      p.insert(p.end(), body, body + len);
      if (kind == 0 && p.size() >= 16) {
        const std::uint32_t h = (p[12] | (p[13] << 8) | (p[14] << 16) | (p[15] << 24)) % 520;
        for (int k = 0; k < 4; ++k) p[12 + k] = static_cast<std::uint8_t>(h >> (8 * k));
      }
      if (kind == 0)
        cl::ingest_inbound_video_packet(client, p);
      else
        cl::ingest_inbound_audio_packet(client, p);
      if (auto f = store.latest()) check(f->rgba && f->rgba->size() == std::size_t{f->width} * f->height * 4);
    } else if (kind == 2 && len >= 5) {
      cl::EncodedH264Frame u;
      u.seq = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
      u.keyframe = body[4] & 1;
      u.hevc = body[4] & 2;
      u.width = 64;
      u.height = 48;
      u.data = std::make_shared<const cl::Bytes>(body + 5, body + len);
      store.store_h264(std::move(u));
      a.drain(store);
      b.drain(store);
    } else if (kind == 3 && len >= 1) {
      clock.advance(std::chrono::milliseconds(body[0]));
      if (len >= 2) store.set_long_gap_wait(body[1] & 1);
      if (len >= 6) store.set_reassembling_seq(body[2] | (body[3] << 8) | (body[4] << 16) | (body[5] << 24));
    }
    if (store.reset_epoch() == epoch && store.latest_seq() && store.has_h264_frames())
      check(store.delivered_seq() >= delivered);
    const auto [units, bytes] = store.queue_size();
    check(units <= cl::LatestZivaraFrameStore::kMaxQueuedUnits && bytes <= cl::LatestZivaraFrameStore::kMaxQueuedBytes);
    while (packets.try_pop()) {
    }
  }
  cl::drain_audio_packets(client, 0);
  return 0;
}

}  // namespace fuzz_media_ingest
