// Listener rules that need addresses of their own: wildcard binds and /24
// buckets, inside namespaces this test creates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/netns.hpp"

namespace {

using namespace wevi_test::host;
namespace netns = wevi_test::netns;
namespace ev = wevi_proto::event;

class NetnsServerTest : public testing::Test {
 protected:
  // Starts the listener on `addr` from inside `ns`; the mapped port, if any, lands in `mapped_`.
  std::uint16_t start_in(const std::string& ns, const std::string& addr) {
    return netns::in_netns(ns, [&]() -> std::uint16_t {
      auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
      stop_.emplace(std::move(tx));
      wevi_zivara::server::ListenerOptions opts;
      opts.port_mapper = [this](std::uint16_t port, wevi_zivara::rt::WatchReceiver<bool>) { mapped_ = port; };
      auto port = wevi_zivara::server::spawn_wrp_host_server(addr, backend_, rx, opts);
      EXPECT_TRUE(port.has_value()) << (port ? "" : port.error());
      return port.value_or(0);
    });
  }
  void TearDown() override {
    if (stop_) stop_->send(true);
    EXPECT_TRUE(eventually([&] { return backend_.use_count() == 1; }));
  }

  std::shared_ptr<testing::NiceMock<FakeHostBackend>> backend_ =
      std::make_shared<testing::NiceMock<FakeHostBackend>>(unique_host_id());
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop_;
  std::atomic<std::uint16_t> mapped_{0};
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

}  // namespace
