// Media relay lanes between our host's lane senders and this controller's
// lanes, spliced by a relay written with Python's websockets library.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <set>

#include "local_client.hpp"
#include "support/peers.hpp"
#include "zivara/client/relay_lane.hpp"
#include "zivara/media/still_encoders.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server/lanes.hpp"
#include "zivara/server/sender.hpp"

namespace {

using namespace wevi_test::client_media;
using namespace std::chrono_literals;
namespace srv = wevi_zivara::server;
using wevi_test::wait_until;

class RelayLaneTest : public testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(
        std::vector<std::string>{"/usr/bin/python3", std::string(WEVI_SERVER_TEST_DIR) + "/splice_relay.py", "2", "2"});
    ASSERT_TRUE(relay_->started()) << relay_->describe();
    auto port = relay_->wait_line("listening ");
    ASSERT_TRUE(port) << relay_->describe();
    base_ = "ws://127.0.0.1:" + *port + "/v1/relay/s1";
    ASSERT_EQ(RAND_bytes(transcript_.data(), static_cast<int>(transcript_.size())), 1);
  }
  // The host's lanes end with their channel; the last reference to it must
  // go while the runtime (whose channel service it uses) still exists.
  void TearDown() override {
    if (link_) link_->lanes->close();
    link_.reset();
  }

  // Our host's two lane senders on the relay.
  void start_host_lanes() {
    auto ex = runtime_.executor();
    link_ = std::make_shared<srv::SenderLink>(ex, std::make_shared<srv::Wake>(ex));
    wevi_proto::cloud::RelayTransportCapabilities caps;
    caps.protocol_version = 2;
    caps.max_parallel_lanes = 2;
    srv::spawn_media_lanes(ex, base_ + "?side=host", caps, transcript_, link_);
  }
  std::future<void> start_lane(std::uint8_t index, bool spoil_host_binding = false) {
    return start_lane_at(base_, index, spoil_host_binding);
  }
  std::future<void> start_lane_at(const std::string& base, std::uint8_t index, bool spoil_host_binding = false) {
    auto url = wevi_zivara::e2ee::derive_media_relay_lane_ws_url(base + "?side=ctl", index);
    auto keys = wevi_zivara::e2ee::derive_media_lane_ciphers(transcript_, index);
    EXPECT_TRUE(url && keys);
    if (spoil_host_binding) keys->host_binding_frame[33] ^= 1;
    return asio::co_spawn(asio::make_strand(runtime_.executor()),
                          cl::run_media_relay_lane(cl::MediaLane{*url, std::move(*keys)}, local_.client, time_,
                                                   local_.client->shutdown_signal()),
                          asio::use_future);
  }
  // A still frame packet of our host's encoder as the video pump queues it.
  void send_frame(std::uint32_t seq) {
    Bytes px(64 * 32 * 4, static_cast<std::uint8_t>(seq));
    auto packet = std::make_shared<const Bytes>(srv::encode_video_frame_packet(px, 64, 32, seq, 0, 0));
    ASSERT_TRUE(wait_until([&] { return link_->lanes->try_send(std::error_code{}, srv::LaneItem{seq, packet}); }, 30s));
  }
  std::set<std::uint32_t> acked() {
    for (const auto& a : local_.acks()) acked_.insert(a.acked_seq);
    return acked_;
  }

  std::optional<wevi_test::Peer> relay_;
  std::string base_;
  wevi_zivara::e2ee::Transcript transcript_{};
  LocalClient local_;
  wevi_zivara::rt::ManualClock session_clock_;
  std::shared_ptr<cl::SessionTime> time_ = std::make_shared<cl::SessionTime>(&session_clock_, session_clock_.now());
  std::shared_ptr<srv::SenderLink> link_;
  std::set<std::uint32_t> acked_;
  // Last, so it stops first: its tasks use everything above.
  wevi_zivara::rt::Runtime runtime_{2};
};

TEST_F(RelayLaneTest, TwoLanesCarryVideoIntoOneStoreUntilTheSessionEnds) {
  start_host_lanes();
  auto lane0 = start_lane(0);
  auto lane1 = start_lane(1);
  ASSERT_TRUE(wait_until([&] { return link_->ready_lanes.load() == 2; }, 30s)) << relay_->describe();
  session_clock_.advance(5s);
  for (std::uint32_t seq = 1; seq <= 12; ++seq) send_frame(seq);
  std::set<std::uint32_t> all;
  for (std::uint32_t s = 1; s <= 12; ++s) all.insert(s);
  EXPECT_TRUE(wait_until([&] { return acked() == all; }, 30s));
  auto f = local_.client->frame_store->latest();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->width, 64u);
  EXPECT_EQ(f->rgba->at(0), static_cast<std::uint8_t>(f->seq));
  EXPECT_GE(time_->last_inbound_ms.load(), 5000u) << "lane traffic keeps the session alive";
  EXPECT_NE(lane0.wait_for(0s), std::future_status::ready);

  // The session's end closes both lanes (each sends its Close).
  local_.client->end_session(false);
  EXPECT_EQ(lane0.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(lane1.wait_for(30s), std::future_status::ready);
}

TEST_F(RelayLaneTest, AWrongHostBindingEndsThatLaneAndTheOtherGoesOn) {
  start_host_lanes();
  auto good = start_lane(0);
  auto spoiled = start_lane(1, true);
  EXPECT_EQ(spoiled.wait_for(30s), std::future_status::ready) << "the spoiled lane gave up";
  EXPECT_TRUE(local_.client->is_connected());
  ASSERT_TRUE(wait_until([&] { return link_->ready_lanes.load() >= 1; }, 30s));
  // The host keeps handing frames to its lane whose controller left until a
  // write there fails; the bound lane carries the others.
  for (std::uint32_t seq = 1; seq <= 400 && acked().size() < 3; ++seq) send_frame(seq);
  EXPECT_TRUE(wait_until([&] { return acked().size() >= 3; }, 30s));
  EXPECT_NE(good.wait_for(0s), std::future_status::ready);
  local_.client->end_session(false);
  EXPECT_EQ(good.wait_for(30s), std::future_status::ready);
}

// Lane limits in real time (a lane's waits are not on the session clock):
// each wait ends no sooner than its limit and well before a generous bound.
TEST_F(RelayLaneTest, LaneLimitsEndALaneThatGetsNoFurtherAndTheSessionStaysUp) {
  // Accepted by the kernel, never answered: the upgrade never comes.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string silent_base = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/relay/s1";
  struct Case {
    const char* name;
    std::string base;
    std::chrono::seconds limit;
  };
  // The relay answers the lane's upgrade but no host ever joins it: no binding.
  const Case cases[] = {{"connect", silent_base, cl::kLaneConnectLimit}, {"binding", base_, cl::kLaneBindingLimit}};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<void>> lanes;
  for (const auto& c : cases) lanes.push_back(start_lane_at(c.base, 0));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    ASSERT_EQ(lanes[i].wait_for(cases[i].limit + 30s), std::future_status::ready) << cases[i].name;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, cases[i].limit) << cases[i].name;
    EXPECT_LT(took, cases[i].limit + 20s) << cases[i].name;
  }
  EXPECT_TRUE(relay_->log().find("waiting /v1/relay/s1__media ctl") != std::string::npos) << relay_->describe();
  EXPECT_TRUE(local_.client->is_connected());
}

}  // namespace
