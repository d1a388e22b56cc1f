// Our host with the fake backend and the test controller, and the
// controller's UDP end: a test socket with the session's key from the
// welcome, our datagram cipher and the real reassembler.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "proto/cloud_util/hex_decode.hpp"
#include "proto/wire/video_packet.hpp"
#include "zivara/server/server_fixture.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"
#include "zivara/udp_fast/reassembler.hpp"

namespace wevi_test::udp_host {

using namespace std::chrono_literals;
namespace uf = wevi_zivara::udp_fast;
namespace ev = wevi_proto::event;
namespace rq = wevi_proto::request;
namespace wire = wevi_proto::wire;
namespace tu = wevi_test::udp;
namespace host = wevi_test::host;
using UdpEndpoint = asio::ip::udp::endpoint;

// Pixels that do not compress, the same for the same sequence number.
inline std::vector<std::uint8_t> noise_pixels(std::uint32_t w, std::uint32_t h, std::uint32_t seq) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(seq);
  for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
    const std::uint32_t v = rng();
    std::memcpy(px.data() + i, &v, 4);
  }
  return px;
}

// Serves a new picture of noise every `period` (sequence numbers from
// `first`) until it goes.
class FrameTicker {
 public:
  FrameTicker(host::FakeHostBackend& b, std::uint32_t w, std::uint32_t h, std::uint32_t first,
              std::chrono::milliseconds period = 100ms)
      : backend_(b), seq_(first) {
    thread_ = std::thread([this, w, h, period] {
      while (!stop_) {
        const std::uint32_t s = seq_++;
        backend_.set_frame(w, h, noise_pixels(w, h, s), s);
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~FrameTicker() {
    stop_ = true;
    thread_.join();
  }

 private:
  host::FakeHostBackend& backend_;
  std::atomic<std::uint32_t> seq_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The packet the pump makes of a raw still for a loopback peer.
inline uf::Bytes raw_still_packet(std::uint32_t w, std::uint32_t h, std::uint32_t seq, std::uint16_t tag,
                                  const std::vector<std::uint8_t>& px) {
  wire::VideoFrameHeader hd;
  hd.codec = wire::VideoFrameCodec::RawRgba;
  hd.keyframe = true;
  hd.frame_meta = tag;
  hd.width = w;
  hd.height = h;
  hd.seq = seq;
  return hd.encode_with_payload(px);
}

inline std::uint32_t frame_seq_of(const uf::Bytes& packet) {
  auto p = wire::VideoFrameHeader::decode_packet(packet);
  return p ? p->header.seq : 0;
}

// True when a UDP socket of this network namespace is bound to the port, as
// the kernel's socket tables list them: a probe that bound the port itself
// could take it from the host at the moment the host binds it (once).
inline bool udp_port_taken(std::uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local;
      row >> slot >> local;  // "0:" "0100007F:1F90"
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// The controller's fast path: the cipher of the welcome's key, a socket, the
// reassembler.
class UdpEnd {
 public:
  UdpEnd(const uf::Key32& key, const UdpEndpoint& host, const std::string& local = "127.0.0.1")
      : sock_({asio::ip::make_address(local), 0}), cipher_(*uf::WrpUdpCipher::create(key)), host_(host) {}

  void send(std::uint8_t type, uf::ByteView payload) {
    sock_.send(*cipher_->seal_datagram(type, uf::kChannelController, payload), host_);
  }
  // A ping with the receive flag set.
  void ping() { send(uf::kTypePing, tu::ping_payload(1, 1)); }
  // An opened datagram from the host within the limit.
  struct Opened {
    std::uint8_t type = 0;
    uf::Bytes plaintext;
    std::size_t size = 0;
  };
  std::optional<Opened> recv(std::chrono::milliseconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto r = sock_.recv(left);
      if (!r) return std::nullopt;
      auto o = cipher_->open_datagram_in_place_detailed(uf::kChannelHost, r->first);
      if (!o) continue;
      return Opened{o->type, uf::Bytes(o->plaintext.begin(), o->plaintext.end()), r->first.size()};
    }
  }
  // Pings until an echo comes back (the host then knows this address).
  bool ping_until_echo(std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      ping();
      while (auto o = recv(300ms))
        if (o->type == uf::kTypeEcho) return true;
    }
    return false;
  }
  // The next video frame rebuilt from fragments, parity and retransmissions
  // (NACKs are sent as the reassembler asks).
  std::optional<uf::Bytes> next_frame(std::chrono::milliseconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto o = recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!o) return std::nullopt;
      if (o->type != uf::kTypeVideoData && o->type != uf::kTypeParity && o->type != uf::kTypeVideoRtx) continue;
      auto res = reasm_.push_datagram(o->type, o->plaintext, std::chrono::steady_clock::now());
      for (const auto& n : res.nacks) sock_.send(*uf::seal_client_video_nack(*cipher_, n.frame_id, n.indices), host_);
      if (res.frame) return std::move(res.frame);
    }
    return std::nullopt;
  }

 private:
  tu::TestSocket sock_;
  std::shared_ptr<uf::WrpUdpCipher> cipher_;
  UdpEndpoint host_;
  uf::UdpVideoReassembler reasm_;
};

struct UdpWelcome {
  std::uint16_t port = 0;
  uf::Key32 key{};
};

// The welcome's fast-path offer; none when it has none.
inline std::optional<UdpWelcome> udp_offer(const host::Received& r) {
  const auto* w = r.message ? r.message->get<ev::Welcome>() : nullptr;
  if (!w || !w->udp_port || !w->udp_key_hex) return std::nullopt;
  auto key = wevi_proto::cloud::hex_decode_32(*w->udp_key_hex);
  if (!key) return std::nullopt;
  return UdpWelcome{*w->udp_port, *key};
}

class UdpHostFixture : public host::ServerFixture {
 protected:
  UdpHostFixture() { udp_env_ = tu::quiet_env(&wevi_zivara::rt::system_clock(), &slot_); }
  void SetUp() override {
    start();
    // The multiplexer is bound by the accept service once it runs.
    ASSERT_TRUE(host::eventually([&] { return udp_port_taken(port_); }));
  }

  // Admitted with the PIN; the welcome's UDP offer lands in `offer_`.
  std::unique_ptr<host::TestController> admitted_with_udp() {
    auto c = connected();
    c->send_request(wevi_proto::WrpRpcRequest(c->hello(*backend_->pin)), 1);
    auto r = c->receive();
    EXPECT_TRUE(r.message && r.message->get<ev::Welcome>()) << r.text;
    auto o = udp_offer(r);
    EXPECT_TRUE(o.has_value()) << r.text;
    if (o) offer_ = *o;
    return c;
  }
  UdpEndpoint host_udp() const { return {asio::ip::make_address("127.0.0.1"), offer_.port}; }

  host::Received call(host::TestController& c, wevi_proto::WrpRpcRequest r) {
    c.send_request(r, ++req_);
    for (;;) {
      auto got = c.receive();
      if (got.closed || got.req_id == req_) return got;
    }
  }
  void subscribe(host::TestController& c) {
    auto r = call(c, rq::SubscribeStream{"display-0", 30, {}});
    ASSERT_TRUE(r.message && r.message->get<ev::ActionOk>()) << r.text;
  }

  uf::ActiveMuxSlot slot_;
  UdpWelcome offer_;
  std::uint64_t req_ = 1;
};

}  // namespace wevi_test::udp_host
