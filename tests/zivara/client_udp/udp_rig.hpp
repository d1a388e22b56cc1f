// The controller's UDP end with the host's side played by the test: a
// client without transport (manual clock), its fast-path endpoint on a
// socket connected to a plain test socket that holds the session's key,
// the per-datagram handler, and the datagrams the controller sent, opened
// with the host's copy of the key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "proto/wire/video_packet.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/client_media/local_client.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"

namespace wevi_test::client_udp {

namespace cl = wevi_zivara::client;
namespace uf = wevi_zivara::udp_fast;
using asio::ip::udp;
using namespace std::chrono_literals;

// The shared key of every test here.
inline uf::Key32 test_key() { return wevi_test::udp::key_of(3); }

inline std::shared_ptr<uf::WrpUdpCipher> cipher_of(const uf::Key32& key) {
  auto c = uf::WrpUdpCipher::create(key);
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

struct SentDatagram {
  std::uint8_t type = 0;
  uf::Bytes plaintext;
};

struct UdpRig {
  explicit UdpRig(bool relay_lanes_mode = false, cl::ClientIdentity identity = {})
      : local(std::move(identity)), time(&local.clock, local.clock.now()) {
    auto s = cl::bind_connected_client_udp_socket_with_mode(local.io.get_executor(), host.local(), false);
    EXPECT_TRUE(s.has_value());
    endpoint = std::make_shared<cl::UdpFastEndpoint>(local.io.get_executor(), host.local(), cipher_of(test_key()),
                                                     std::move(*s), nullptr);
    local.client->udp_fast = endpoint;
    handler.emplace(*endpoint, time, relay_lanes_mode, local.client->frame_store->reset_epoch(), local.clock.now());
  }
  cl::WrpZivaraClient& client() { return *local.client; }
  const cl::BoundUdpSocket& socket() { return **endpoint->current(); }
  // A datagram as the host seals it.
  uf::Bytes sealed(std::uint8_t type, std::span<const std::uint8_t> plaintext) {
    auto d = host_cipher->seal_datagram(type, uf::kChannelHost, plaintext);
    EXPECT_TRUE(d.has_value());
    return d.value_or(uf::Bytes{});
  }
  void feed_raw(uf::Bytes d) { handler->handle(client(), d, local.clock.now(), socket()); }
  void feed(std::uint8_t type, std::span<const std::uint8_t> plaintext) { feed_raw(sealed(type, plaintext)); }
  // What the controller sent so far (nothing after 100 ms of quiet).
  std::vector<SentDatagram> sent() {
    std::vector<SentDatagram> out;
    while (auto d = host.recv(100ms)) {
      auto opened = host_opener->open_datagram_in_place_detailed(uf::kChannelController, d->first);
      if (!opened) {
        out.push_back({d->first.size() >= 3 ? d->first[2] : std::uint8_t{0}, {}});  // clear (relay bind)
        continue;
      }
      out.push_back({opened->type, uf::Bytes(opened->plaintext.begin(), opened->plaintext.end())});
    }
    return out;
  }

  wevi_test::client_media::LocalClient local;
  wevi_test::udp::TestSocket host{udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<uf::WrpUdpCipher> host_cipher = cipher_of(test_key());
  std::shared_ptr<uf::WrpUdpCipher> host_opener = cipher_of(test_key());
  cl::SessionTime time;
  std::shared_ptr<cl::UdpFastEndpoint> endpoint;
  std::optional<cl::UdpDatagramHandler> handler;
};

// Open descriptors of this process.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::vector<std::uint8_t> echo_of(std::uint64_t ms) {
  std::vector<std::uint8_t> p(9);
  uf::put_u64(p.data(), ms);
  return p;
}

// A video frame packet of a raw RGBA still, as the host's pump frames it.
inline uf::Bytes raw_still_packet(std::uint32_t w, std::uint32_t h, std::uint32_t seq, const uf::Bytes& rgba) {
  wevi_proto::wire::VideoFrameHeader hdr;
  hdr.codec = wevi_proto::wire::VideoFrameCodec::RawRgba;
  hdr.width = w;
  hdr.height = h;
  hdr.seq = seq;
  return hdr.encode_with_payload(rgba);
}
// The same for a 320 x 240 H.264 access unit.
inline uf::Bytes h264_unit_packet(std::uint32_t seq, const uf::Bytes& unit, bool key) {
  wevi_proto::wire::VideoFrameHeader hdr;
  hdr.codec = wevi_proto::wire::VideoFrameCodec::H264AnnexB;
  hdr.keyframe = key;
  hdr.width = 320;
  hdr.height = 240;
  hdr.seq = seq;
  return hdr.encode_with_payload(unit);
}

// One fragment record (type 4 / 9 payload).
inline uf::Bytes fragment(std::uint32_t frame, std::uint16_t index, std::uint16_t count, std::size_t len,
                          std::uint8_t fill = 0x5A) {
  uf::Bytes bytes(len, fill);
  uf::Bytes rec(uf::kFragmentRecordHeader + len);
  uf::write_fragment_record(rec.data(), frame, index, count, bytes);
  return rec;
}

}  // namespace wevi_test::client_udp
