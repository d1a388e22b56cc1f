// The video pump's fast-path fault detector on a manual clock: bursts of
// acknowledgements that report loss, before any frame was confirmed over
// UDP, hold the fast path back for 12 s, then 35 s, then 90 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "udp_host_fixture.hpp"
#include "zivara/server/video_pump.hpp"

namespace {

using namespace wevi_test::udp_host;
namespace srv = wevi_zivara::server;

class FaultDetectorTest : public testing::Test {
 protected:
  FaultDetectorTest() {
    s_.session_id = "wrps_fault";
    s_.backend = backend_;
    s_.clock = &clock_;
    s_.authenticated = true;
    s_.video = srv::VideoState(false, clock_.now());
  }
  // An acknowledgement of frame `id` with both loss bits, 400 ms after the last.
  void fault(std::uint32_t id, bool over_udp = false) {
    clock_.advance(400ms);
    pump().on_ack(wire::VideoFrameAck{id, 0, 0, 0, 3}.encode_auto(), over_udp);
  }
  // The holds queued for the sender since the last look.
  std::vector<std::chrono::seconds> holds() {
    std::vector<std::chrono::seconds> out;
    while (auto item = link_->control.try_pop())
      if (auto* h = std::get_if<srv::CtrlSuspendFastPath>(&*item))
        out.push_back(std::chrono::duration_cast<std::chrono::seconds>(h->hold));
    return out;
  }
  srv::VideoPump& pump() {
    if (!pump_) pump_.emplace(s_, link_, wake_);
    return *pump_;
  }

  asio::io_context io_;
  wevi_zivara::rt::ManualClock clock_;
  std::shared_ptr<host::NiceFakeHostBackend> backend_ =
      std::make_shared<host::NiceFakeHostBackend>(host::unique_host_id());
  std::shared_ptr<srv::Wake> wake_ = std::make_shared<srv::Wake>(io_.get_executor());
  std::shared_ptr<srv::SenderLink> link_ = std::make_shared<srv::SenderLink>(io_.get_executor(), wake_);
  srv::HostSession s_;
  std::optional<srv::VideoPump> pump_;
};

TEST_F(FaultDetectorTest, BurstsOfFourHoldTheFastPathBackLongerEachTime) {
  std::uint32_t id = 1;
  for (auto expected : {12s, 35s, 90s, 90s}) {
    clock_.advance(5s);  // each burst in a window of its own
    for (int i = 0; i < 3; ++i) fault(id++);
    EXPECT_TRUE(holds().empty());
    fault(id++);
    EXPECT_THAT(holds(), testing::ElementsAre(expected));
  }
}

TEST_F(FaultDetectorTest, RepeatsSpacingAndTheWindowDecideWhatCounts) {
  fault(1);
  fault(1);  // the same frame again: not counted
  fault(2);
  clock_.advance(100ms);  // 100 ms after the last counted one: not counted
  pump().on_ack(wire::VideoFrameAck{3, 0, 0, 0, 3}.encode_auto());
  fault(4, true);  // a fault is one wherever it comes from
  EXPECT_TRUE(holds().empty());
  fault(5);
  EXPECT_THAT(holds(), testing::ElementsAre(12s));
  // Three more in the window; the next comes 5 s after the window's start
  // and opens a new one.
  fault(6);
  fault(7);
  fault(8);
  clock_.advance(5s);
  fault(9);
  fault(10);
  fault(11);
  EXPECT_TRUE(holds().empty());
  fault(12);
  EXPECT_THAT(holds(), testing::ElementsAre(35s));
}

TEST_F(FaultDetectorTest, NoHoldOnceUdpDeliveredAFrameOrWhenThePeerWasKnown) {
  // A clean acknowledgement over UDP confirms delivery.
  clock_.advance(400ms);
  pump().on_ack(wire::VideoFrameAck{1, 0, 0, 0, 0}.encode_auto(), true);
  for (std::uint32_t id = 2; id < 10; ++id) fault(id);
  EXPECT_TRUE(holds().empty());
}

TEST_F(FaultDetectorTest, NoHoldForASessionWhosePeerWasPreconfirmed) {
  s_.udp_peer_preconfirmed = true;
  for (std::uint32_t id = 1; id < 10; ++id) fault(id);
  EXPECT_TRUE(holds().empty());
  // A WebSocket acknowledgement never confirms delivery.
  s_.udp_peer_preconfirmed = false;
  clock_.advance(400ms);
  pump().on_ack(wire::VideoFrameAck{20, 0, 0, 0, 0}.encode_auto());
  for (std::uint32_t id = 21; id < 25; ++id) fault(id);
  EXPECT_THAT(holds(), testing::ElementsAre(12s));
}

}  // namespace
