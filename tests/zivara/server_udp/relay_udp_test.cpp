// A relay-attached session's UDP side: with the profile's relay UDP switch
// on, the session opens its own multiplexer at the relay's address, offers
// the relay's port and a key that starts with the relay session id, binds
// the session at the relay and answers datagrams that come through it; with
// the switch off, the session stays on its WebSocket. The relay is the
// Python splicing relay of the server tests; its UDP side is a test socket
// on the same port number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/peers.hpp"
#include "udp_host_fixture.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server/relay.hpp"
#include "zivara/udp_fast/relay_bind.hpp"

namespace {

using namespace wevi_test::udp_host;
namespace srv = wevi_zivara::server;

class RelayUdpTest : public testing::TestWithParam<bool> {
 protected:
  // The relay takes a free TCP port; its UDP side needs the same number, which
  // another process may hold as a UDP port, so a relay whose number is taken on
  // UDP is replaced by one on another port.
  void SetUp() override {
    for (int attempt = 0; attempt < 20 && !relay_udp_side_; ++attempt) {
      relay_.emplace(std::vector<std::string>{"/usr/bin/python3",
                                              std::string(WEVI_SERVER_TEST_DIR) + "/splice_relay.py", "1", "1"});
      ASSERT_TRUE(relay_->started()) << relay_->describe();
      auto port = relay_->wait_line("listening ");
      ASSERT_TRUE(port) << relay_->describe();
      relay_port_ = static_cast<std::uint16_t>(std::stoi(*port));
      try {
        relay_udp_side_.emplace(UdpEndpoint{asio::ip::make_address("127.0.0.1"), relay_port_});
      } catch (const asio::system_error& e) {
        if (e.code() != asio::error::address_in_use) throw;
      }
    }
    ASSERT_TRUE(relay_udp_side_) << "no port was free on both TCP and UDP";
  }

  std::optional<wevi_test::Peer> relay_;
  std::uint16_t relay_port_ = 0;
  // The relay's UDP side: bind datagrams and the controller's datagrams.
  std::optional<tu::TestSocket> relay_udp_side_;
  uf::ActiveMuxSlot slot_;
  std::shared_ptr<host::NiceFakeHostBackend> backend_ =
      std::make_shared<host::NiceFakeHostBackend>(host::unique_host_id());
  wevi_zivara::rt::Runtime runtime_{2};
};

TEST_P(RelayUdpTest, RelaySessionRegistersAtTheRelayWhenTheProfileSaysSo) {
  const bool relay_udp = GetParam();
  auto& relay_udp_side = *relay_udp_side_;
  srv::RelaySessionOptions opts;
  opts.udp_env = tu::quiet_env(&wevi_zivara::rt::system_clock(), &slot_);
  opts.udp_env->profile = [relay_udp] {
    wevi_proto::policy::DynamicNetworkProfile p;
    p.enable_relay_udp = relay_udp;
    p.enable_stun_discovery = false;
    p.stun_servers.clear();
    return p;
  };
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay_port_) + "/v1/relay/s1?side=host";
  auto session = asio::co_spawn(asio::make_strand(runtime_.executor()),
                                srv::connect_host_to_relay_ws_with_paired_notify(url, backend_, std::nullopt, opts),
                                asio::use_future);
  host::TestController c;
  c.set_path("/v1/relay/s1?side=ctl");
  ASSERT_TRUE(c.connect(relay_port_) && c.upgrade());
  ASSERT_TRUE(c.handshake()) << relay_->describe();
  ASSERT_TRUE(c.send_request(wevi_proto::WrpRpcRequest(c.hello(*backend_->pin)), 1));
  auto r = c.receive();
  ASSERT_TRUE(r.message && r.message->get<ev::Welcome>()) << r.text;
  auto offer = udp_offer(r);
  if (!relay_udp) {
    EXPECT_FALSE(offer);
    EXPECT_FALSE(relay_udp_side.recv(1s));
  } else {
    ASSERT_TRUE(offer) << r.text;
    EXPECT_EQ(offer->port, relay_port_);
    const auto relay_id = uf::derive_relay_udp_session_id("s1");
    EXPECT_TRUE(std::equal(relay_id.begin(), relay_id.end(), offer->key.begin()));
    // The session's own bind datagrams (its connection id, from the host).
    std::optional<UdpEndpoint> host_side;
    ASSERT_TRUE(tu::eventually([&] {
      auto d = relay_udp_side.recv(100ms);
      if (d && d->first.size() == 36 && d->first[2] == uf::kTypeRelayBind && d->first[3] == uf::kChannelHost &&
          std::equal(relay_id.begin(), relay_id.end(), d->first.begin() + 4))
        host_side = d->second;
      return host_side.has_value();
    }));
    // A ping through the relay is echoed back through it.
    auto cipher = *uf::WrpUdpCipher::create(offer->key);
    relay_udp_side.send(*cipher->seal_datagram(uf::kTypePing, uf::kChannelController, tu::ping_payload(1, 1)),
                        *host_side);
    std::optional<uf::Bytes> echo;
    ASSERT_TRUE(tu::eventually([&] {
      auto d = relay_udp_side.recv(100ms);
      if (!d) return false;
      auto o = cipher->open_datagram_in_place_detailed(uf::kChannelHost, d->first);
      if (o && o->type == uf::kTypeEcho) echo.emplace(o->plaintext.begin(), o->plaintext.end());
      return echo.has_value();
    }));
    EXPECT_EQ(*echo, tu::ping_payload(1, 1));
  }
  ASSERT_TRUE(c.send_frame(wevi_zivara::ws::opcode::close, {}));
  ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(session.get().has_value());
}

INSTANTIATE_TEST_SUITE_P(RelayUdpSwitch, RelayUdpTest, testing::Bool());

}  // namespace
