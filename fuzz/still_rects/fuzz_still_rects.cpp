// A still picture sent as its changed rectangles (video codecs 8, raw, and 9, zlib) into a
// live client that holds the picture they count from. First byte: bit 0 picks the codec;
// then the picture's width and height (1..32 each); the rest is the packet's payload. No
// crash, and the client's picture afterwards is exactly the held one with the decoded
// rectangles laid over it when the payload reads, and the held one untouched when not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <asio/io_context.hpp>

#include "proto/wire/rect_update.hpp"
#include "proto/wire/video_packet.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/inbound_media.hpp"

namespace fuzz_still_rects {

namespace cl = wevi_zivara::client;
namespace wire = wevi_proto::wire;

constexpr std::uint32_t kHeldSeq = 7;

// What the payload makes of the held picture, read the way the format says; none when it
// does not read.
std::optional<wire::Bytes> expected_picture(bool zlib, wire::ByteView payload, std::uint32_t w, std::uint32_t h,
                                            const wire::Bytes& held) {
  std::optional<wire::Bytes> inflated;
  if (zlib) {
    if (payload.size() < 4) return std::nullopt;
    const std::size_t length = wire::load_le<std::uint32_t>(payload, 0);
    if (length > std::size_t{w} * h * 8 + wire::kMaxUpdateRects * 32) return std::nullopt;
    inflated = cl::inflate_exact(payload.subspan(4), length);
    if (!inflated) return std::nullopt;
    payload = *inflated;
  }
  auto update = wire::decode_rect_update(payload, w, h);
  if (!update || update->base_seq != kHeldSeq) return std::nullopt;
  for (const auto& piece : update->pieces) {
    const auto& r = piece.rect;
    if (r.width == 0 || r.height == 0 || std::uint64_t{r.x} + r.width > w || std::uint64_t{r.y} + r.height > h)
      std::abort();
    if (piece.pixels.size() != (piece.one_colour ? 4 : r.area() * 4)) std::abort();
  }
  wire::Bytes out = held;
  wire::apply_rect_update(*update, out, w);
  return out;
}

WEVI_FUZZ_TARGET(fuzz_still_rects)(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool zlib = (data[0] & 1) != 0;
  const std::uint32_t w = data[1] % 32 + 1, h = data[2] % 32 + 1;
  const wire::ByteView payload(data + 3, size - 3);
  asio::io_context io;
  auto ex = io.get_executor();
  auto [packet_tx, q1] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(ex);
  auto [request_tx, q2] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(ex);
  auto [shutdown_tx, shutdown_rx] = wevi_zivara::rt::make_watch<bool>(false);
  auto client =
      std::make_shared<cl::WrpZivaraClient>(cl::ClientIdentity{}, std::vector<wevi_proto::ZivaraTargetSummary>{},
                                            std::move(packet_tx), std::move(request_tx), std::move(shutdown_tx));
  wire::Bytes held(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<std::uint8_t>(i * 31 + 5);
  client->frame_store->store({std::make_shared<const wire::Bytes>(held), w, h, kHeldSeq, 0});
  wire::VideoFrameHeader header;
  header.codec = zlib ? wire::VideoFrameCodec::ZlibRgbaRects : wire::VideoFrameCodec::RgbaRects;
  header.width = w;
  header.height = h;
  header.seq = kHeldSeq + 1;
  client->route_inbound_packet(header.encode_with_payload(payload));
  io.poll();
  const auto want = expected_picture(zlib, payload, w, h, held);
  const auto now = client->frame_store->latest();
  if (!now || !now->rgba || now->width != w || now->height != h) std::abort();
  if (now->seq != (want ? kHeldSeq + 1 : kHeldSeq) || *now->rgba != (want ? *want : held)) std::abort();
  client->disconnect();
  io.run();
  return 0;
}

}  // namespace fuzz_still_rects
