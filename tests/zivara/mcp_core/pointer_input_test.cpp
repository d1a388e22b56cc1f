// Pointer and touch input: the projection of a point onto the target's normalised input
// space, the primitives' packets as our host session server receives them (the host
// tests' fake backend records every packet), the acknowledgement wait, and that nothing
// an agent pressed stays down when a gesture is stopped or abandoned.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "gui_input_fixture.hpp"
#include "mcp_input/pointer_checks.hpp"
#include "mcp_input/sequence_check.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/mcp_core/pointer_input.hpp"
#include "zivara/rt/race.hpp"

namespace {

using namespace wevi_test::mcp_core;
using namespace std::chrono_literals;
using nlohmann::json;
using wevi_proto::wire::TouchSlotCommand;
using wevi_proto::wire::WrpInputPacket;
using wevi_test::host::eventually;

TEST(PointerProjectionTest, PointsOnSnapshotsAndMonitors) {
  // Half size: each snapshot pixel covers two monitor pixels, so (480, 270) is monitor pixel (960,
  // 540).
  const auto half = snapshot_of(960, 540, {0, 0, 1920, 1080}, 1920, 1080);
  const auto full = snapshot_of(1920, 1080, {0, 0, 1920, 1080}, 1920, 1080);
  // The crop is 800x600 shown at 400x300, again a factor of two, but its origin (100, 50) is added
  // after scaling: x 399.9 gives 799.8 + 100 = 899.8, cut down to pixel 899.
  const auto cropped = snapshot_of(400, 300, {100, 50, 800, 600}, 1920, 1080);
  // One pixel wide, so the last column is also column 0 and the usual division by width - 1 would
  // be a division by zero; the expected result is 0.
  const auto narrow = snapshot_of(1, 100, {0, 0, 1, 100}, 1, 100);
  struct Case {
    // A reference, so the snapshots above must stay alive as long as the table does.
    const mc::SnapshotMeta& meta;
    std::string space;
    double x, y;
    // Normalised x and y come first, then the monitor pixel. The pixel is scaled so that the last
    // one reaches 65535: 960 / 1919 * 65535 = 32784.6, rounded to 32785, and 540 / 1079 * 65535 =
    // 32797.9, rounded to 32798.
    mc::ProjectedPoint want;
  } cases[] = {
      {half, "snapshot", 480, 270, {32785, 32798, 960, 540}},
      {full, "", 1919.9, 1079.9, {65535, 65535, 1919, 1079}},
      {cropped, "snapshot", 0, 0, {3415, 3037, 100, 50}},
      {cropped, "snapshot", 399.9, 299.9, {30701, 39418, 899, 649}},
      {half, "snapshot", 959.5, -0.0, {65535, 0, 1919, 0}},
      {narrow, " monitor ", 0.5, 0, {0, 0, 0, 0}},
      {full, "monitor", 960.7, 540.2, {32785, 32798, 960, 540}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space + " " + std::to_string(c.x) + "," + std::to_string(c.y));
    auto p = mc::project_coord_with_space(c.meta, c.space, c.x, c.y);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, c.want);
  }
}

TEST(PointerProjectionTest, Refusals) {
  const auto half = snapshot_of(960, 540, {0, 0, 1920, 1080}, 1920, 1080);
  const auto cropped = snapshot_of(400, 300, {100, 50, 800, 600}, 1920, 1080);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The upper bound is exclusive: x 960 on a 960 wide snapshot is already outside. NaN is refused
  // too, although every ordered comparison with it is false. Spaces around the name of the
  // coordinate space are accepted in the test above, but a different case, as in "Monitor", is
  // not.
  struct Case {
    const mc::SnapshotMeta& meta;
    std::string space;
    double x, y;
    std::string code, message;
  } cases[] = {
      {half, "snapshot", 960, 0, "COORD_OUT_OF_BOUNDS", "coordinate (960, 0) falls outside snapshot bounds 960x540"},
      {half, "snapshot", 12.5, -1, "COORD_OUT_OF_BOUNDS",
       "coordinate (12.5, -1) falls outside snapshot bounds 960x540"},
      {half, "snapshot", nan, inf, "COORD_OUT_OF_BOUNDS",
       "coordinate (NaN, inf) falls outside snapshot bounds 960x540"},
      {cropped, "snapshot", 400, 0, "COORD_OUT_OF_BOUNDS",
       "coordinate (400, 0) falls outside cropped snapshot bounds 400x300 (crop_rect=100,50 800x600 on 1920x1080 "
       "monitor); pass coordinates relative to the cropped image or set coord_space='monitor' to address "
       "full-monitor coordinates"},
      {half, "monitor", 1920, 300, "COORD_OUT_OF_BOUNDS",
       "coordinate (1920, 300) falls outside monitor bounds 1920x1080 (coord_space='monitor')"},
      {half, "Monitor", 1, 1, "INVALID_ARGUMENT", "coord_space must be 'snapshot' or 'monitor', got 'Monitor'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = mc::project_coord_with_space(c.meta, c.space, c.x, c.y);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
    EXPECT_EQ(p.error().message, c.message);
    // Nothing has been sent when a projection fails, so the error must not claim that the host's
    // state may have changed.
    EXPECT_FALSE(p.error().dirty);
  }
}

TEST(PointerProjectionTest, GestureStepsAndInterpolation) {
  // The expected values fit one step per 18 ms, held between 6 and 28 steps, with the duration
  // divided by the steps as interval and 5 ms as the least. So 220 ms gives 12 steps of 18 ms, and
  // 3000 ms gives 28 steps of 107 ms, 2996 ms in all.
  struct Case {
    std::uint64_t duration;
    mc::GestureSteps want;
  } cases[] = {{60, {6, 10}}, {220, {12, 18}}, {504, {28, 18}}, {3000, {28, 107}}, {0, {6, 5}}};
  for (const auto& c : cases) {
    const auto g = mc::gesture_steps_for(c.duration);
    EXPECT_EQ(g.steps, c.want.steps) << c.duration;
    EXPECT_EQ(g.interval_ms, c.want.interval_ms) << c.duration;
  }
  // One sixth of 65535 is 10922.5, so the odd steps end in a half and round up, while the last
  // step lands exactly on the end point.
  const std::uint32_t want[] = {10923, 21845, 32768, 43690, 54613, 65535};
  for (std::uint32_t i = 1; i <= 6; ++i) EXPECT_EQ(mc::gesture_step_coord(0, 65535, i, 6), want[i - 1]) << i;
  // Halfway from -50 to -10 is -30; a negative coordinate becomes 0 instead of wrapping round as
  // an unsigned number.
  EXPECT_EQ(mc::gesture_step_coord(-50, -10, 3, 6), 0u);
  EXPECT_EQ(mc::input_ack_budget(0), 100ms);
  EXPECT_EQ(mc::input_ack_budget(10), 100ms);
  EXPECT_EQ(mc::input_ack_budget(400), 750ms);
  // Near the top of the 32-bit range, where doubling the value in 32 bits would wrap; the budget
  // still has to stop at its upper limit.
  EXPECT_EQ(mc::input_ack_budget(4'000'000'000u), 750ms);
}

class PointerInputTest : public GuiInputFixture {};

// Never acknowledges, at a fixed round-trip time.
class SilentLink final : public mc::McpInputLink {
 public:
  explicit SilentLink(std::uint32_t rtt) : rtt_(rtt) {}
  // Reports success and drops the packet, so a caller cannot tell the silence from a slow host.
  std::expected<void, std::string> send(const WrpInputPacket&) override { return {}; }
  void release_held() override {}
  std::optional<mc::McpInputAck> newest_ack() const override { return std::nullopt; }
  std::uint32_t rtt_ms() const override { return rtt_; }

 private:
  std::uint32_t rtt_;
};

TEST_F(PointerInputTest, MousePrimitivesSendTheirPackets) {
  // Each gesture first moves without buttons and then presses, so the press lands at the target.
  // "Click" shows that the primitive ignores case. "down" stands last because it leaves button 1
  // held, which the "up" after the loop then lets go.
  struct Case {
    std::string action;
    std::uint8_t buttons;
    std::vector<WrpInputPacket> want;
  } cases[] = {
      {"click", 1, {ptr_at(100, 200, 0), ptr_at(100, 200, 1), ptr_at(100, 200, 0)}},
      {"Click", 2, {ptr_at(100, 200, 0), ptr_at(100, 200, 2), ptr_at(100, 200, 0)}},
      {"double_click",
       4,
       {ptr_at(100, 200, 0), ptr_at(100, 200, 4), ptr_at(100, 200, 0), ptr_at(100, 200, 4), ptr_at(100, 200, 0)}},
      {"move", 1, {ptr_at(100, 200, 0)}},
      {"down", 1, {ptr_at(100, 200, 0), ptr_at(100, 200, 1)}},
  };
  // The backend keeps its packets across cases; this is where the current case's share begins.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(primitive(c.action, false, 100, 200, c.buttons));
    const auto got = packets(seen + c.want.size());
    ASSERT_EQ(got.size(), seen + c.want.size());
    EXPECT_EQ(std::vector<WrpInputPacket>(got.begin() + static_cast<std::ptrdiff_t>(seen), got.end()), c.want);
    seen = got.size();
  }
  // "up": the move and the release, both without buttons. The host may merge pointer
  // packets still waiting into the newest, so a wheel packet (never merged with them)
  // marks the end; at least one release-state packet arrives before it.
  ASSERT_TRUE(primitive("up", false, 100, 200, 1));
  const WrpInputPacket marker = WrpInputPacket::Wheel{true, 0, -1};
  ASSERT_TRUE(client->send_input_now(marker));
  ASSERT_TRUE(eventually([&] {
    const auto in = backend_->inputs();
    return std::find(in.begin() + static_cast<std::ptrdiff_t>(seen), in.end(), marker) != in.end();
  }));
  const auto got = backend_->inputs();
  const auto end = std::find(got.begin() + static_cast<std::ptrdiff_t>(seen), got.end(), marker);
  // The move and the release are equal packets here, so two arrive as sent, or one if they were
  // merged.
  const auto ups = end - (got.begin() + static_cast<std::ptrdiff_t>(seen));
  EXPECT_GE(ups, 1);
  EXPECT_LE(ups, 2);
  for (auto it = got.begin() + static_cast<std::ptrdiff_t>(seen); it != end; ++it) EXPECT_EQ(*it, ptr_at(100, 200, 0));
}

TEST_F(PointerInputTest, TouchPrimitivesSendTheirContacts) {
  // The third value of a contact is its tracking id, and -1 lifts the finger. A double click uses
  // 101 for both taps, with the lift between them making them two contacts.
  struct Case {
    std::string action;
    std::vector<WrpInputPacket> want;
  } cases[] = {
      {"click", {finger(7, 9, 101), finger(7, 9, -1)}},
      {"double_click", {finger(7, 9, 101), finger(7, 9, -1), finger(7, 9, 101), finger(7, 9, -1)}},
      {"down", {finger(7, 9, 101)}},
      {"up", {finger(7, 9, -1)}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(primitive(c.action, true, 7, 9));
    const auto got = packets(seen + c.want.size());
    ASSERT_EQ(got.size(), seen + c.want.size());
    EXPECT_EQ(std::vector<WrpInputPacket>(got.begin() + static_cast<std::ptrdiff_t>(seen), got.end()), c.want);
    seen = got.size();
  }
  // A touch target has no hover: "move" sends nothing.
  ASSERT_TRUE(primitive("move", true, 7, 9));
  EXPECT_EQ(backend_->inputs().size(), seen);
}

TEST_F(PointerInputTest, DragAndSwipeSendEveryStep) {
  // 220 ms means 12 steps of 18 ms, the same count that is passed to drag_packets below.
  auto drag = runtime_.run(
      engine->dispatch_drag_or_swipe_primitive(client, gui_target("display-0", false), 0, 0, 65535, 1200, 220, 1));
  ASSERT_TRUE(drag) << drag.error().message;
  const auto want = drag_packets(0, 0, 65535, 1200, 12, 1);
  // The release comes last, so the packet before it is the final move and must still carry the
  // button.
  EXPECT_EQ(want[want.size() - 2], ptr_at(65535, 1200, 1)) << "the last step is the end point";
  // On a busy machine the client may merge some of the moves on the way.
  EXPECT_TRUE(eventually([&] { return arrived_as_sent(backend_->inputs(), want); }))
      << backend_->inputs().size() << " packets";
  const std::size_t seen = backend_->inputs().size();

  auto swipe = runtime_.run(
      engine->dispatch_drag_or_swipe_primitive(client, gui_target("touch-0", true), 500, 500, 500, 9000, 220, 1));
  ASSERT_TRUE(swipe) << swipe.error().message;
  // Fourteen packets: the finger going down, 12 moves and the lift. Unlike the mouse drag, no
  // merging is allowed for here, so every contact is compared by position.
  const auto got = packets(seen + 14);
  ASSERT_EQ(got.size(), seen + 14);
  EXPECT_EQ(got[seen], finger(500, 500, 102));
  for (std::uint32_t i = 1; i <= 12; ++i)
    EXPECT_EQ(got[seen + i], finger(500, mc::gesture_step_coord(500, 9000, i, 12), 102));
  EXPECT_EQ(got[seen + 13], finger(500, 9000, -1));
}

TEST_F(PointerInputTest, AcknowledgementStatusesAndBudgets) {
  // Our host acknowledges every packet: applied (1); a backend failure that says
  // "paused" (2) or any other (3).
  struct Case {
    std::optional<std::string> input_error;
    std::string code;  // empty: acked
  } cases[] = {{std::nullopt, ""},
               {"input injection paused by the host", "AGENT_SHIELD_PAUSED"},
               {"secure desktop active", "PERM_ELEVATED_BLOCKED"}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    backend_->set_input_error(c.input_error);
    // Taken before the click, because the wait counts its time from this moment and the dispatch
    // belongs to it.
    const auto start = std::chrono::steady_clock::now();
    // On success the primitive returns its acknowledgement baseline; only acknowledgements with a
    // later sequence count as an answer to this click.
    auto b = primitive("click", false, 10, 10);
    // The dispatch succeeds even when the backend refuses the input: a refusal shows up only in
    // the acknowledgement that the wait below reads.
    ASSERT_TRUE(b);
    sent += 3;  // the move there, the press and the release
    auto r = runtime_.run(mc::await_optional_input_ack(start, client, *b, kAckFloor));
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->first, mc::IdemDeliveryState::Acked);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
    // The wait ends at the first acknowledgement after its baseline; the rest of this
    // click's must be in before the next case, or that case would take one of them.
    ASSERT_TRUE(all_acknowledged(sent));
  }
  backend_->set_input_error(std::nullopt);

  // Status 4 with a newer sequence ends the wait at once; the same sequence is ignored.
  const std::uint64_t newest = mc::ClientInputLink(client).ack_baseline();
  (void)client->latest_input_ack.with([&](auto& a) { a = wevi_zivara::client::InputAck{newest + 1, 1, 4, 0}; });
  auto dropped =
      runtime_.run(mc::await_optional_input_ack(std::chrono::steady_clock::now(), client, newest, kAckFloor));
  // A dropped packet is a normal result with the state NotDelivered, not an error as statuses 2
  // and 3 are.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->first, mc::IdemDeliveryState::NotDelivered);
  EXPECT_LT(dropped->second, static_cast<std::uint64_t>(kAckFloor.count())) << "it ended before the floor";

  // No newer acknowledgement (a touch "move" sends nothing): "delivered" after the
  // budget of the round-trip time, 100 ms at 0, 750 ms at 400, or after the floor when
  // that is longer. A link of its own keeps the round-trip time: the client's pings
  // would replace a value set on it.
  struct Wait {
    std::uint32_t rtt;
    std::chrono::milliseconds floor;
    // The longer of the two limits: at a round trip of 400 a floor of 500 ms changes nothing,
    // since the budget is 750, while at 0 a floor of 1200 ms replaces the budget of 100.
    std::uint64_t budget;
  };
  for (const auto& [rtt, floor, budget] :
       {Wait{0, 0ms, 100}, Wait{400, 0ms, 750}, Wait{400, 500ms, 750}, Wait{0, 1200ms, 1200}}) {
    SCOPED_TRACE(std::to_string(rtt) + " " + std::to_string(floor.count()));
    SilentLink link(rtt);
    const auto start = std::chrono::steady_clock::now();
    auto b = runtime_.run(mc::dispatch_pointer_or_touch_primitive(link, true, "move", 1, 1, 1));
    ASSERT_TRUE(b);
    auto r = runtime_.run(mc::await_optional_input_ack(start, link, *b, floor));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, mc::IdemDeliveryState::Delivered);
    // Both clocks are checked: the time the wait reports and the time that really passed, so a
    // wait that returned early with the right number would still fail.
    EXPECT_GE(r->second, budget);
    EXPECT_GE(took, std::chrono::milliseconds(budget));
    EXPECT_LT(took, std::chrono::milliseconds(budget + 5000)) << "a generous bound for a busy machine";
  }
}

TEST_F(PointerInputTest, HumanPauseStopsALongDragWithinOneStepAndReleases) {
  // Written by the pausing thread and read only after the join below, when its value is final.
  std::atomic<std::size_t> at_pause{0};
  // Pauses once the press and two moves reached the host.
  std::jthread human = pause_once_inputs_reach(4, at_pause);
  const auto start = std::chrono::steady_clock::now();
  auto drag = runtime_.run(
      engine->dispatch_drag_or_swipe_primitive(client, gui_target("display-0", false), 0, 0, 60000, 60000, 3000, 1));
  // Joined before the checks, so the pause has surely been made and at_pause is set, even if the
  // drag ended for another reason.
  human.join();
  ASSERT_FALSE(drag);
  EXPECT_EQ(drag.error().code, "PAUSED_BY_HUMAN");
  // The button was already down on the host, so the caller has to assume that the screen may have
  // changed.
  EXPECT_TRUE(drag.error().dirty);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "stopped well before its 2,996 ms";
  ASSERT_TRUE(eventually([&] {
    const auto in = backend_->inputs();
    return std::any_of(in.begin(), in.end(), is_release_all_pointer);
  }));
  // The pause is noticed between steps, so one move that was already on its way may still arrive
  // with the button held; a second would mean that the gesture went on.
  EXPECT_LE(held_moves_since(at_pause), 1u) << "at most the move of the step already under way";
}

TEST_F(PointerInputTest, AbandonedGesturesLiftWhatTheyPressed) {
  using namespace wevi_zivara::rt::race_operators;
  // Abandoned at its first wait (a gesture presses before it first waits): the other side
  // completes at once, so no timer of the test races the gesture's own hold (20 ms for a click).
  const auto abandon_at_first_wait = [&](asio::awaitable<mc::AckBaselineResult> gesture) {
    // The gesture is a parameter of the inner coroutine and not a capture: the lambda object is a
    // temporary, gone once the coroutine has been created, while parameters live in the
    // coroutine's own frame.
    return runtime_.run([](asio::awaitable<mc::AckBaselineResult> g) -> asio::awaitable<bool> {
      const auto ex = co_await asio::this_coro::executor;
      // Index 1 means that the posted side finished first. The gesture is then cancelled at its
      // wait and must lift its input while it is being torn down, not in its normal last step.
      auto r = co_await (std::move(g) || asio::post(ex, asio::use_awaitable));
      co_return r.index() == 1;
    }(std::move(gesture)));
  };
  struct Case {
    std::string what;
    bool touch;
  } cases[] = {{"drag", false}, {"swipe", true}, {"click", false}, {"tap", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts what earlier cases left behind, so that only input from this gesture can satisfy the
    // check.
    const std::size_t before = backend_->inputs().size();
    const auto target = gui_target(c.touch ? "touch-0" : "display-0", c.touch);
    auto g = (c.what == "drag" || c.what == "swipe")
                 ? engine->dispatch_drag_or_swipe_primitive(client, target, 10, 10, 50000, 50000, 3000, 1)
                 : mc::dispatch_pointer_or_touch_primitive(client, target, "click", 10, 10, 1);
    EXPECT_TRUE(abandon_at_first_wait(std::move(g))) << "abandoned while it waits";
    ASSERT_TRUE(eventually([&] {
      const auto in = backend_->inputs();
      // Needed in two ways: back() on an empty list is undefined, and after the first case the
      // newest packet is the previous gesture's release, which could pass before this gesture has
      // sent anything.
      if (in.size() <= before) return false;
      const auto& last = in.back();
      if (c.touch) {
        // The pointer is null when the newest packet is of another kind; the check then fails for
        // this round and is tried again.
        const auto* m = last.get<WrpInputPacket::Multitouch>();
        return m && std::none_of(m->slots.begin(), m->slots.end(), [](const auto& s) { return s.active(); });
      }
      return is_release_all_pointer(last);
    }));
  }
}

TEST_F(PointerInputTest, PointerAndScrollToolsThroughTheEngine) {
  const std::string token = stored_token("display-0");
  auto r = ok_content(call("wevi_pointer_action", {{"snapshot_token", token}, {"x", 480}, {"y", 270}}));
  EXPECT_EQ(r.at("confirmation"), "acked");
  // The snapshot is half the monitor's size, so (480, 270) is reported as (960, 540), and the
  // press below carries the normalised form of that pixel.
  EXPECT_EQ(r.at("mapped_monitor_px"), json::array({960, 540}));
  EXPECT_EQ(r.at("screen_changed"), "unknown");
  for (const char* k : {"validate", "ipc", "inject", "settle", "total"})
    EXPECT_TRUE(r.at("timing_ms").contains(k)) << k;
  auto got = packets(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], ptr_at(32785, 32798, 1));

  auto drag = ok_content(call("wevi_pointer_action", {{"snapshot_token", token},
                                                      {"action", "drag"},
                                                      {"x", 0},
                                                      {"y", 0},
                                                      {"to_x", 959},
                                                      {"to_y", 539},
                                                      {"duration_ms", 60},
                                                      {"button", "right"}}));
  // The last snapshot pixel (959, 539) doubles to (1918, 1078), one short of the monitor's last
  // pixel, because a pixel maps to its upper left corner.
  EXPECT_EQ(drag.at("mapped_to_monitor_px"), json::array({1918, 1078}));
  // The drag lasts 60 ms, 6 steps, with the right button held.
  auto want = got;
  // Compared together with the three packets of the click before, since inputs() holds everything
  // received since the start. The right button is bit 2.
  const auto drag_sent = drag_packets(at(0, 0), at(959, 539), 6, 2);
  want.insert(want.end(), drag_sent.begin(), drag_sent.end());
  // On a busy machine the client may merge some of the drag's moves on the way.
  EXPECT_TRUE(eventually([&] { return arrived_as_sent(backend_->inputs(), want); }))
      << "got:\n"
      << describe(backend_->inputs()) << "want:\n"
      << describe(want);

  // The tool is stricter than the primitive: "Click" works when dispatched directly but is refused
  // as an argument here, with the name of the field in the details.
  EXPECT_EQ(
      error_content(call("wevi_pointer_action", {{"snapshot_token", token}, {"x", 1}, {"y", 1}, {"action", "Click"}}))
          .at("details"),
      (json{{"field", "action"}}));
  // A drag without to_x and to_y has no end point and is refused.
  EXPECT_EQ(
      error_content(call("wevi_pointer_action", {{"snapshot_token", token}, {"x", 1}, {"y", 1}, {"action", "drag"}}))
          .at("code"),
      "INVALID_ARGUMENT");
  EXPECT_EQ(error_content(call("wevi_pointer_action", {{"snapshot_token", token}, {"x", 960}, {"y", 1}})).at("code"),
            "COORD_OUT_OF_BOUNDS");

  // A vertical delta that is left out becomes -120, even when a horizontal one is given. One tick
  // is 120 px, so dy 2 gives 240. dx wins over delta_x although it is 0, and 1e300 ticks are cut
  // to 120000 px, which is 1000 ticks.
  struct ScrollCase {
    json args;
    json delta;
  } scrolls[] = {
      {json::object(), json::array({0.0, -120.0})},
      {{{"unit", "ticks"}, {"dy", 2}}, json::array({0.0, 240.0})},
      {{{"dx", 0}, {"delta_x", 5}, {"dy", 1e300}, {"unit", "ticks"}}, json::array({0.0, 120000.0})},
      {{{"delta_x", -2.5}, {"unit", "pixels"}}, json::array({-2.5, -120.0})},
  };
  for (auto& s : scrolls) {
    SCOPED_TRACE(s.args.dump());
    const std::size_t before = backend_->inputs().size();
    s.args["snapshot_token"] = token;
    s.args["x"] = 10;
    s.args["y"] = 10;
    auto out = ok_content(call("wevi_scroll", s.args));
    EXPECT_EQ(out.at("effective_delta_px"), s.delta);
    EXPECT_FALSE(out.contains("timing_ms"));
    // A scroll sends two packets; the wheel packet comes last, so it is read from the back.
    got = packets(before + 2);
    ASSERT_EQ(got.size(), before + 2);
    // In notches: 120 px is one wheel click on every host.
    EXPECT_EQ(got.back(), WrpInputPacket(WrpInputPacket::Wheel{true, s.delta[0].get<float>() / 120,
                                                               s.delta[1].get<float>() / 120}));
  }
  EXPECT_EQ(error_content(call("wevi_scroll", {{"snapshot_token", token}, {"x", 1}, {"y", 1}, {"unit", "lines"}}))
                .at("message"),
            R"(argument 'unit' must be one of "pixels", "ticks", got "lines")");
}

}  // namespace

// The fuzz target's checks over its seeds (they abort on a broken rule).
TEST(PointerFuzzChecksTest, SeedsPass) {
  std::size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(WEVI_MCP_CORE_TEST_DIR) /
                                                           "../../../fuzz/corpus/fuzz_mcp_input")) {
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses round the first iterator keep this from being read as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Has to come before the first byte is read; with an empty file, size() - 1 would also wrap to
    // a huge length.
    ASSERT_FALSE(bytes.empty()) << e.path();
    // The first byte picks the check, and the remaining bytes are that check's input, hence the +
    // 1 here and the - 1 in the sizes.
    const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1;
    if (bytes[0] == 0) wevi_fuzz_mcp_input::check_projection(d, bytes.size() - 1);
    if (bytes[0] == 1) wevi_fuzz_mcp_input::check_primitive(d, bytes.size() - 1);
    if (bytes[0] == 3) wevi_fuzz_mcp_input::check_sequence(d, bytes.size() - 1);
    ++seeds;
  }
  // Without a lower limit, an empty corpus folder would pass with no check run.
  EXPECT_GE(seeds, 10u);
}
