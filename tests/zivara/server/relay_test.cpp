// Relay-attached sessions against a splicing relay written with Python's
// websockets library (a foreign WebSocket implementation on both legs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "server_fixture.hpp"
#include "support/peers.hpp"
#include "zivara/e2ee/media_lane.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server/lanes.hpp"
#include "zivara/server/relay.hpp"

namespace {

using namespace wevi_test::host;
using namespace std::chrono_literals;
using testing::_;
namespace srv = wevi_zivara::server;
namespace ev = wevi_proto::event;

class RelayTest : public testing::Test {
 protected:
  // Starts the relay with `lanes` parallel lanes offered at `protocol`.
  void start_relay(int lanes, int protocol = 2) {
    relay_.emplace(std::vector<std::string>{"/usr/bin/python3", std::string(WEVI_SERVER_TEST_DIR) + "/splice_relay.py",
                                            std::to_string(lanes), std::to_string(protocol)});
    ASSERT_TRUE(relay_->started()) << relay_->describe();
    auto port = relay_->wait_line("listening ");
    ASSERT_TRUE(port) << relay_->describe();
    relay_port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
  std::string host_url(const std::string& id) {
    return "ws://127.0.0.1:" + std::to_string(relay_port_) + "/v1/relay/" + id + "?side=host";
  }
  // Runs the host's relay session on a strand of the runtime, as a caller
  // must (see connect_host_to_relay_ws_with_paired_notify).
  std::future<std::expected<void, std::string>> run_host(const std::string& url,
                                                         std::optional<wevi_zivara::rt::WatchSender<bool>> paired) {
    srv::RelaySessionOptions opts;
    opts.clock = clock_;
    return asio::co_spawn(asio::make_strand(runtime_.executor()),
                          srv::connect_host_to_relay_ws_with_paired_notify(url, backend_, std::move(paired), opts),
                          asio::use_future);
  }
  std::unique_ptr<TestController> controller(const std::string& path) {
    auto c = std::make_unique<TestController>();
    c->set_path(path);
    EXPECT_TRUE(c->connect(relay_port_));
    EXPECT_TRUE(c->upgrade());
    return c;
  }

  std::optional<wevi_test::Peer> relay_;
  std::uint16_t relay_port_ = 0;
  wevi_zivara::rt::ManualClock manual_;
  const wevi_zivara::rt::Clock* clock_ = &wevi_zivara::rt::system_clock();
  std::shared_ptr<NiceFakeHostBackend> backend_ = std::make_shared<NiceFakeHostBackend>(unique_host_id());
  // Last, so it stops first: tasks still running on it use the clock and
  // the backend above.
  wevi_zivara::rt::Runtime runtime_{2};
};

TEST_F(RelayTest, SessionRunsEndToEndThroughTheRelayWithTwoMediaLanes) {
  start_relay(2);
  auto [paired_tx, paired_rx] = wevi_zivara::rt::make_watch<bool>(false);
  EXPECT_CALL(*backend_, on_controller_connected(_, _, _, "cloud-relay", true)).Times(1);
  auto host = run_host(host_url("s1"), std::move(paired_tx));
  auto c = controller("/v1/relay/s1?side=ctl");
  ASSERT_TRUE(c->handshake()) << relay_->describe();
  EXPECT_TRUE(eventually([&] { return paired_rx.borrow(); }));
  ASSERT_TRUE(c->send_request(wevi_proto::WrpRpcRequest(c->hello(*backend_->pin)), 1));
  auto w = c->receive();
  ASSERT_TRUE(w.message && w.message->get<ev::Welcome>()) << w.text;

  // Both lanes open with their own binding frames.
  std::vector<std::unique_ptr<TestController>> lanes;
  for (int lane = 0; lane < 2; ++lane) {
    auto keys = wevi_zivara::e2ee::derive_media_lane_ciphers(c->transcript(), static_cast<std::uint8_t>(lane));
    ASSERT_TRUE(keys);
    lanes.push_back(controller(lane == 0 ? "/v1/relay/s1__media?side=ctl" : "/v1/relay/s1__media_1?side=ctl"));
    auto f = lanes.back()->read_frame();
    ASSERT_TRUE(f) << "lane " << lane;
    auto* b = std::get_if<wevi_zivara::ws::WsBinary>(&*f);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(std::ranges::equal(b->data, keys->host_binding_frame)) << "lane " << lane;
    if (lane == 0) {
      ASSERT_TRUE(lanes.back()->send_frame(wevi_zivara::ws::opcode::binary, keys->controller_binding_frame));
    } else {
      auto wrong = keys->controller_binding_frame;
      wrong[5] ^= 1;
      ASSERT_TRUE(lanes.back()->send_frame(wevi_zivara::ws::opcode::binary, wrong));
    }
  }
  // A wrong controller binding ends that lane; the bound lane lives until the session ends.
  EXPECT_TRUE(lanes[1]->closed_within(30s));
  ASSERT_TRUE(c->send_frame(wevi_zivara::ws::opcode::close, {}));
  EXPECT_TRUE(lanes[0]->closed_within(30s));
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(host.get().has_value());
}

TEST_F(RelayTest, UnreachableRelayFailsAndClosesThePairedChannel) {
  auto [paired_tx, paired_rx] = wevi_zivara::rt::make_watch<bool>(false);
  // A port nobody listens on: bind one, then close it.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto host = run_host("ws://127.0.0.1:" + std::to_string(port) + "/v1/relay/x?side=host", std::move(paired_tx));
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  auto r = host.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to dial relay tunnel: ")) << r.error();
  EXPECT_FALSE(paired_rx.sender_alive());
  EXPECT_FALSE(paired_rx.borrow());
}

TEST_F(RelayTest, UnpairedConnectionEndsAfter120SecondsWithoutAByte) {
  clock_ = &manual_;
  start_relay(1);
  auto [paired_tx, paired_rx] = wevi_zivara::rt::make_watch<bool>(false);
  auto host = run_host(host_url("idle"), std::move(paired_tx));
  ASSERT_TRUE(relay_->wait_output("waiting /v1/relay/idle host")) << relay_->describe();
  // A relayed session has no pre-authentication clock before its first
  // bytes; it ends only once more than 120 s have passed since it started.
  auto advanced = 0s;
  while (host.wait_for(20ms) != std::future_status::ready && advanced < 600s) {
    manual_.advance(1s);
    advanced += 1s;
  }
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  EXPECT_GT(advanced, 120s);
  EXPECT_TRUE(host.get().has_value());
  EXPECT_FALSE(paired_rx.sender_alive());
  EXPECT_FALSE(paired_rx.borrow());
}

}  // namespace
