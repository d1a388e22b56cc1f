// A client object with no transport: the test holds the writer's two queues
// and reads what the client would send; time is a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "proto/wire/video_packet.hpp"
#include "zivara/client/client.hpp"

namespace wevi_test::client_media {

namespace cl = wevi_zivara::client;
using cl::Bytes;

struct LocalClient {
  explicit LocalClient(cl::ClientIdentity identity = {}) {
    auto [ptx, p_rx] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(io.get_executor());
    auto [rtx, r_rx] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(io.get_executor());
    auto [stx, s_rx] = wevi_zivara::rt::make_watch<bool>(false);
    packets.emplace(std::move(p_rx));
    requests.emplace(std::move(r_rx));
    client = std::make_shared<cl::WrpZivaraClient>(std::move(identity), std::vector<wevi_proto::ZivaraTargetSummary>{},
                                                   std::move(ptx), std::move(rtx), std::move(stx), clock);
  }

  // The binary packets queued for the writer so far (taken).
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    while (auto item = packets->try_pop())
      if (auto* b = std::get_if<cl::OutboundItem::Binary>(&item->v)) out.push_back(b->packet);
    return out;
  }
  // The acknowledgements among them.
  std::vector<wevi_proto::wire::VideoFrameAck> acks() {
    std::vector<wevi_proto::wire::VideoFrameAck> out;
    for (const auto& p : sent()) {
      auto a = wevi_proto::wire::VideoFrameAck::decode(p);
      EXPECT_TRUE(a.has_value());
      if (a) out.push_back(*a);
    }
    return out;
  }

  asio::io_context io;
  wevi_zivara::rt::ManualClock clock;
  std::optional<wevi_zivara::rt::QueueReceiver<cl::OutboundItem>> packets;
  std::optional<wevi_zivara::rt::QueueReceiver<cl::OutboundItem>> requests;
  std::shared_ptr<cl::WrpZivaraClient> client;
};

inline Bytes video_packet(wevi_proto::wire::VideoFrameCodec codec, std::uint32_t w, std::uint32_t h, std::uint32_t seq,
                          const Bytes& payload, bool key = false) {
  wevi_proto::wire::VideoFrameHeader hdr;
  hdr.codec = codec;
  hdr.keyframe = key;
  hdr.width = w;
  hdr.height = h;
  hdr.seq = seq;
  return hdr.encode_with_payload(payload);
}

}  // namespace wevi_test::client_media
