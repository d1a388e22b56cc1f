// Rules that need addresses of their own, inside namespaces this test
// creates: wildcard binds, /24 buckets, and the picture each link class gets
// (zlib RGBA on the LAN, RGB565 deltas on a public address).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "proto/wire/video_packet.hpp"
#include "server_fixture.hpp"
#include "support/netns.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"

namespace {

using namespace wevi_test::host;
namespace netns = wevi_test::netns;
namespace ev = wevi_proto::event;
namespace rq = wevi_proto::request;
namespace wire = wevi_proto::wire;

class NetnsServerTest : public testing::Test {
 protected:
  // Starts the listener on `addr` from inside `ns`; the mapped port, if any, lands in `mapped_`.
  std::uint16_t start_in(const std::string& ns, const std::string& addr) {
    return netns::in_netns(ns, [&]() -> std::uint16_t {
      auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
      stop_.emplace(std::move(tx));
      wevi_zivara::server::ListenerOptions opts;
      opts.port_mapper = [this](std::uint16_t port, wevi_zivara::rt::WatchReceiver<bool>) { mapped_ = port; };
      // The UDP multiplexer sends no STUN requests and takes a slot of the test's own.
      opts.udp_env = wevi_test::udp::quiet_env(&wevi_zivara::rt::system_clock(), &udp_slot_);
      auto port = wevi_zivara::server::spawn_wrp_host_server(addr, backend_, rx, opts);
      EXPECT_TRUE(port.has_value()) << (port ? "" : port.error());
      return port.value_or(0);
    });
  }
  void TearDown() override {
    if (stop_) stop_->send(true);
    EXPECT_TRUE(eventually([&] { return backend_.use_count() == 1; }));
  }

  std::shared_ptr<NiceFakeHostBackend> backend_ = std::make_shared<NiceFakeHostBackend>(unique_host_id());
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop_;
  std::atomic<std::uint16_t> mapped_{0};
  wevi_zivara::udp_fast::ActiveMuxSlot udp_slot_;
};

TEST_F(NetnsServerTest, WildcardBindAddsAnIpv6TwinAndMapsThePort) {
  WEVI_REQUIRE_NETNS();
  netns::Namespace ns("srv");
  ASSERT_TRUE(ns.ok() && ns.lo_up());
  const auto port = start_in(ns.name(), "0.0.0.0:0");
  ASSERT_NE(port, 0);
  EXPECT_EQ(mapped_.load(), port);
  for (const char* host : {"127.0.0.1", "::1"}) {
    const bool ok = netns::in_netns(ns.name(), [&] {
      TestController c;
      return c.connect(port, "", host) && c.upgrade() && c.handshake();
    });
    EXPECT_TRUE(ok) << host;
  }
}

TEST_F(NetnsServerTest, ThreeAddressesOfOneSlash24ShareABucket) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_TRUE(pair.b.ip("addr add 10.77.0.3/24 dev " + pair.veth_b));
  ASSERT_TRUE(pair.b.ip("addr add 10.77.0.4/24 dev " + pair.veth_b));
  const auto port = start_in(pair.a.name(), "10.77.0.1:0");
  ASSERT_NE(port, 0);
  EXPECT_EQ(mapped_.load(), port);  // not loopback: the mapper starts
  // Five wrong proofs spread over three addresses lock the bucket for the fourth attempt.
  const char* sources[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.2", "10.77.0.3", "10.77.0.4"};
  std::vector<std::string> codes;
  for (const char* src : sources) {
    codes.push_back(netns::in_netns(pair.b.name(), [&]() -> std::string {
      TestController c;
      if (!c.connect(port, src, "10.77.0.1") || !c.upgrade() || !c.handshake()) return "no session";
      c.send_request(wevi_proto::WrpRpcRequest(c.hello("999999")), 1);
      auto r = c.receive();
      return r.message && r.message->get<ev::Error>() ? r.message->get<ev::Error>()->code : "no reply";
    }));
  }
  EXPECT_THAT(codes, testing::ElementsAre("invalid_pin_or_token", "invalid_pin_or_token", "invalid_pin_or_token",
                                          "invalid_pin_or_token", "rate_limited", "rate_limited"));
}

// Wrong PINs from one address lock that address's source; a controller from
// another network, or over IPv6, still pairs with the right PIN meanwhile.
TEST_F(NetnsServerTest, WrongPinsLockTheirSourceOnly) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_TRUE(pair.a.ip("addr add 10.78.0.1/24 dev " + pair.veth_a));
  ASSERT_TRUE(pair.b.ip("addr add 10.78.0.2/24 dev " + pair.veth_b));
  ASSERT_TRUE(pair.a.ip("addr add fd77::1/64 dev " + pair.veth_a + " nodad"));
  ASSERT_TRUE(pair.b.ip("addr add fd77::2/64 dev " + pair.veth_b + " nodad"));
  const auto port = start_in(pair.a.name(), "0.0.0.0:0");
  ASSERT_NE(port, 0);
  // The reply to one hello with `pin` from `src` to `host`: an error code or "welcome".
  auto attempt = [&](const char* src, const char* host, const std::string& pin) {
    return netns::in_netns(pair.b.name(), [&]() -> std::string {
      TestController c;
      if (!c.connect(port, src, host) || !c.upgrade() || !c.handshake()) return "no session";
      c.send_request(wevi_proto::WrpRpcRequest(c.hello(pin)), 1);
      auto r = c.receive();
      if (r.message && r.message->get<ev::Welcome>()) return "welcome";
      return r.message && r.message->get<ev::Error>() ? r.message->get<ev::Error>()->code : "no reply";
    });
  };
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) codes.push_back(attempt("10.77.0.2", "10.77.0.1", "999999"));
  EXPECT_THAT(codes, testing::ElementsAre("invalid_pin_or_token", "invalid_pin_or_token", "invalid_pin_or_token",
                                          "invalid_pin_or_token", "rate_limited"));
  EXPECT_EQ(attempt("10.77.0.2", "10.77.0.1", *backend_->pin), "rate_limited");
  EXPECT_EQ(attempt("10.78.0.2", "10.78.0.1", *backend_->pin), "welcome");
  EXPECT_EQ(attempt("fd77::2", "fd77::1", *backend_->pin), "welcome");
}

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, std::uint8_t salt) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 4 + salt);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = static_cast<std::uint8_t>((x ^ y) + (y >= h / 2 ? salt : 0));
      p[3] = 255;
    }
  return px;
}

std::vector<std::uint8_t> inflate_all(std::span<const std::uint8_t> z, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);  // one more: a longer stream shows as a wrong size
  uLongf n = out.size();
  if (::uncompress(out.data(), &n, z.data(), z.size()) != Z_OK) return {};
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> rgb565_of(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const auto v = static_cast<std::uint16_t>(((rgba[i] >> 3) << 11) | ((rgba[i + 1] >> 2) << 5) | (rgba[i + 2] >> 3));
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

class LinkClassTest : public NetnsServerTest {
 protected:
  static constexpr std::uint32_t kW = 64, kH = 32;
  // Namespace a holds the host on 0.0.0.0; b reaches it from 10.77.0.2 (a
  // private LAN address) and from 198.51.100.2 (a public one).
  void SetUp() override {
    WEVI_REQUIRE_NETNS();
    pair_ = std::make_unique<netns::Pair>();
    ASSERT_TRUE(pair_->ok);
    ASSERT_TRUE(pair_->a.ip("addr add 198.51.100.1/24 dev " + pair_->veth_a));
    ASSERT_TRUE(pair_->b.ip("addr add 198.51.100.2/24 dev " + pair_->veth_b));
    port_ = start_in(pair_->a.name(), "0.0.0.0:0");
    ASSERT_NE(port_, 0);
  }
  // The host stops before its namespace goes.
  void TearDown() override {
    NetnsServerTest::TearDown();
    pair_.reset();
  }

  // The first two 0x10 packets a peer at `local` receives after subscribing:
  // the picture `first`, then `second` once the first has arrived (each acknowledged).
  std::vector<std::vector<std::uint8_t>> two_frames(const std::string& local, const std::string& host,
                                                    const std::vector<std::uint8_t>& first,
                                                    const std::vector<std::uint8_t>& second) {
    backend_->set_frame(kW, kH, first, ++seq_);
    return netns::in_netns(pair_->b.name(), [&]() -> std::vector<std::vector<std::uint8_t>> {
      std::vector<std::vector<std::uint8_t>> got;
      TestController c;
      if (!c.connect(port_, local, host) || !c.upgrade() || !c.handshake()) return got;
      c.send_request(wevi_proto::WrpRpcRequest(c.hello(*backend_->pin)), 1);
      auto w = c.receive();
      if (!w.message || !w.message->get<ev::Welcome>()) return got;
      c.send_request(wevi_proto::WrpRpcRequest(rq::SubscribeStream{"display-0", 30, {}}), 2);
      for (int n = 0; n < 2; ++n) {
        auto p = c.packet_of(0x10);
        if (!p) return got;
        auto f = wire::VideoFrameHeader::decode_packet(*p);
        if (f) c.send_packet(wire::VideoFrameAck{f->header.seq}.encode_auto());
        got.push_back(std::move(*p));
        if (n == 0) backend_->set_frame(kW, kH, second, ++seq_);
      }
      return got;
    });
  }

  std::unique_ptr<netns::Pair> pair_;
  std::uint16_t port_ = 0;
  std::uint32_t seq_ = 0;
};

TEST_F(LinkClassTest, LanPeerGetsZlibRgba) {
  const auto first = picture(kW, kH, 0), second = picture(kW, kH, 40);
  const auto frames = two_frames("10.77.0.2", "10.77.0.1", first, second);
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto f = wire::VideoFrameHeader::decode_packet(frames[i]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::ZlibRgba) << i;
    EXPECT_TRUE(f->header.keyframe);
    EXPECT_EQ(f->header.width, kW);
    EXPECT_EQ(f->header.height, kH);
    EXPECT_EQ(inflate_all(f->payload, first.size()), i == 0 ? first : second) << i;
  }
}

TEST_F(LinkClassTest, PublicPeerGetsRgb565Deltas) {
  const auto first = picture(kW, kH, 0), second = picture(kW, kH, 40);
  const auto frames = two_frames("198.51.100.2", "198.51.100.1", first, second);
  ASSERT_EQ(frames.size(), 2u);
  auto key = wire::VideoFrameHeader::decode_packet(frames[0]);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->header.codec, wire::VideoFrameCodec::ZlibRgb565);
  EXPECT_TRUE(key->header.keyframe);
  const auto base = inflate_all(key->payload, kW * kH * 2);
  EXPECT_EQ(base, rgb565_of(first));
  auto delta = wire::VideoFrameHeader::decode_packet(frames[1]);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->header.codec, wire::VideoFrameCodec::ZlibRgb565Delta);
  EXPECT_FALSE(delta->header.keyframe);
  auto rebuilt = inflate_all(delta->payload, kW * kH * 2);
  ASSERT_EQ(rebuilt.size(), base.size());
  for (std::size_t i = 0; i < rebuilt.size(); ++i) rebuilt[i] ^= base[i];
  EXPECT_EQ(rebuilt, rgb565_of(second));
}

}  // namespace
