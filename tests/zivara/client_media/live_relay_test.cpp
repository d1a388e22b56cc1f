// A relayed session between our host and our controller through the host
// tests' splicing relay (Python websockets on every leg), offering two
// media lanes: both carry video into the one frame store, and a lane whose
// host binding frame comes wrong ends alone.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "live_fixture.hpp"
#include "support/peers.hpp"
#include "zivara/server/relay.hpp"

namespace {

using namespace wevi_test::client_media;

constexpr const char* kSessionPath = "/v1/relay/live";
const std::string kLane0 = std::string(kSessionPath) + "__media";
const std::string kLane1 = std::string(kSessionPath) + "__media_1";

class LiveRelayTest : public LiveMediaTest {
 protected:
  void TearDown() override {
    release_clients();
    if (host_.valid()) {
      EXPECT_EQ(host_.wait_for(30s), std::future_status::ready) << relay_->describe();
    }
    LiveMediaTest::TearDown();
  }
  // The relay (two lanes; `spoiled`: the lane path whose host binding it
  // spoils), our host attached to it and our controller connected through it.
  std::shared_ptr<cl::WrpZivaraClient> start_session(std::optional<std::string> spoiled = std::nullopt) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(WEVI_SERVER_TEST_DIR) + "/splice_relay.py", "2",
                                     "2"};
    if (spoiled) argv.push_back(*spoiled);
    relay_.emplace(std::move(argv));
    EXPECT_TRUE(relay_->started()) << relay_->describe();
    const auto port = relay_->wait_line("listening ");
    EXPECT_TRUE(port) << relay_->describe();
    if (!port) return nullptr;
    const std::string base = "ws://127.0.0.1:" + *port + kSessionPath;
    // On a strand, as the listener runs its sessions.
    host_ = asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        wevi_zivara::server::connect_host_to_relay_ws_with_paired_notify(base + "?side=host", backend_, std::nullopt),
        asio::use_future);
    EXPECT_TRUE(relay_->wait_output(std::string("waiting ") + kSessionPath + " host")) << relay_->describe();
    auto a = args(*backend_->pin);
    a.address = base + "?side=ctl";
    auto c = keep(run(cl::connect_via_relay_with_account(a, context())));
    if (c) {
      EXPECT_TRUE(c->identity.via_relay);
    }
    return c;
  }
  // Pictures until `n` more have reached the store. A picture the host gave
  // to a lane that has just died never comes: after 2 s the next one goes.
  void pictures_arrive(cl::WrpZivaraClient& c, std::size_t n) {
    std::size_t arrived = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (arrived < n && std::chrono::steady_clock::now() < until) {
      const std::uint32_t seq = ++seq_;
      // Each unlike the one before in RGB565 too (or the host skips it as unchanged).
      backend_->set_frame(64, 32, Bytes(64 * 32 * 4, static_cast<std::uint8_t>(seq << 3)), seq);
      arrived += eventually(
          [&] {
            auto f = c.frame_store->latest();
            return f && f->seq == seq;
          },
          2s);
    }
    EXPECT_EQ(arrived, n) << relay_->describe();
  }
  // The messages the host sent on `path`, counted once its leg closed.
  std::optional<int> host_messages(const std::string& path) {
    auto n = relay_->wait_line("closed " + path + " host ");
    if (!n) return std::nullopt;
    return std::stoi(*n);
  }

  std::optional<wevi_test::Peer> relay_;
  std::future<std::expected<void, std::string>> host_;
  std::uint32_t seq_ = 0;
};

TEST_F(LiveRelayTest, TwoLanesCarryVideoIntoTheSameStore) {
  auto client = start_session();
  ASSERT_TRUE(client);
  for (const auto& lane : {kLane0, kLane1}) ASSERT_TRUE(relay_->wait_output("spliced " + lane + "\n"));
  ASSERT_TRUE(subscribe(*client));
  pictures_arrive(*client, 16);
  client->disconnect();
  // Past its binding frame, each lane carried pictures of the session.
  for (const auto& lane : {kLane0, kLane1}) {
    auto n = host_messages(lane);
    ASSERT_TRUE(n) << relay_->describe();
    EXPECT_GE(*n, 2) << lane << "\n" << relay_->describe();
  }
}

TEST_F(LiveRelayTest, AWrongHostBindingEndsThatLaneAndTheSessionGoesOn) {
  auto client = start_session(kLane1);
  ASSERT_TRUE(client);
  // The controller leaves the spoiled lane (and the relay closes its host leg).
  ASSERT_TRUE(relay_->wait_output("closed " + kLane1 + " ctl ")) << relay_->describe();
  auto spoiled = host_messages(kLane1);
  ASSERT_TRUE(spoiled);
  EXPECT_EQ(*spoiled, 1) << "only the binding frame went that way";
  EXPECT_TRUE(client->is_connected());
  ASSERT_TRUE(subscribe(*client));
  pictures_arrive(*client, 8);
  EXPECT_TRUE(client->is_connected());
  client->disconnect();
  auto n = host_messages(kLane0);
  ASSERT_TRUE(n) << relay_->describe();
  EXPECT_GE(*n, 2) << "the bound lane carried pictures\n" << relay_->describe();
}

}  // namespace
