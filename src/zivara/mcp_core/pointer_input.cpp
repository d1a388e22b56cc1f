/*
 * Projects picture or monitor coordinates to positions from 0 to 65535 and plays clicks, taps,
 * drags and swipes as timed packets through an McpInputLink. A coordinate is checked against its
 * bounds, scaled to a monitor pixel and then normalised. The gestures send their packets with
 * pauses between them and return a baseline read before their last packet, which
 * await_optional_input_ack needs to tell a new acknowledgement from an old one. A guard shared by
 * the steps of a gesture lifts what is held when the gesture ends early.
 */
#include "zivara/mcp_core/pointer_input.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"

namespace wevi_zivara::mcp_core {

using wevi_proto::wire::TouchSlotCommand;
using wevi_proto::wire::WrpInputPacket;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kNormMax = 65535;
constexpr auto kClickHold = 20ms;
constexpr auto kDoubleClickHold = 24ms;
constexpr auto kDoubleClickGap = 36ms;
constexpr auto kTapHold = 28ms;
constexpr auto kDoubleTapGap = 45ms;
constexpr auto kAckPoll = 8ms;

// Keeps a width or height of 0 from becoming a divisor or an empty range.
std::uint32_t at_least_one(std::uint32_t v) { return std::max<std::uint32_t>(v, 1); }

// floor(v) as a signed 64-bit value, saturating; NaN gives 0.
std::int64_t ptr_floor_i64(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  // The limits lie just inside the 64-bit range, because converting a double outside that range is
  // undefined.
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::uint32_t ptr_clamp_pixel(std::int64_t p, std::uint32_t size) {
  // A size of 0 is treated like one pixel, so the upper limit never falls below the lower one,
  // which std::clamp requires.
  const std::int64_t last = size == 0 ? 0 : static_cast<std::int64_t>(size) - 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(p, 0, last));
}

// Maps pixel 0 to 0 and the last pixel to 65535, so the divisor is size - 1, and at least 1 for a
// monitor one pixel wide. Adding d / 2 rounds to the nearest: pixel 960 of 1920 gives (62913600 +
// 959) / 1919 = 32785. The product needs 64 bits, as it outgrows 32 from pixel 65538 on.
std::uint32_t ptr_normalise(std::uint32_t p, std::uint32_t size) {
  const std::uint64_t d = std::max<std::uint64_t>(size == 0 ? 0 : size - 1, 1);
  const std::uint64_t n = (static_cast<std::uint64_t>(p) * kNormMax + d / 2) / d;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kNormMax));
}

// Takes monitor pixels and returns the normalised position along with the clamped pixel it was
// made from, so the two always agree.
ProjectedPoint ptr_point_at(const SnapshotMeta& m, std::int64_t px, std::int64_t py) {
  const std::uint32_t mx = ptr_clamp_pixel(px, m.monitor_width), my = ptr_clamp_pixel(py, m.monitor_height);
  return {ptr_normalise(mx, m.monitor_width), ptr_normalise(my, m.monitor_height), mx, my};
}

// The upper bound is exclusive: for a width of 1920, 1919.9 is inside and 1920 is not. NaN and
// infinities are outside.
bool ptr_inside(double x, double y, std::uint32_t w, std::uint32_t h) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && x < at_least_one(w) && y < at_least_one(h);
}

McpStructuredError out_of_bounds(std::string message) {
  return McpStructuredError::new_error("COORD_OUT_OF_BOUNDS", std::move(message), false, false);
}

asio::awaitable<void> ptr_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

WrpInputPacket pointer_at(std::uint32_t x, std::uint32_t y, std::uint8_t buttons) {
  return WrpInputPacket::Pointer{false, buttons, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

// A negative tracking id is the lift, and goes out with no pressure. Slot 0 is used throughout, so
// these gestures have a single finger.
WrpInputPacket finger_at(std::uint32_t x, std::uint32_t y, std::int32_t tracking_id) {
  const std::uint16_t pressure = tracking_id < 0 ? 0 : kTouchPressure;
  return WrpInputPacket::Multitouch{{TouchSlotCommand{0, tracking_id, x, y, pressure}}, true};
}

// Lifts what the client counts as held unless the primitive got to its release.
struct HeldPressGuard {
  explicit HeldPressGuard(McpInputLink& l) : link(l) {}
  HeldPressGuard(const HeldPressGuard&) = delete;
  HeldPressGuard& operator=(const HeldPressGuard&) = delete;
  // Runs on every way out of the gesture, also when a sleep throws or the coroutine is destroyed
  // while it waits in one, so a button or finger does not stay down because a gesture was cut
  // short.
  ~HeldPressGuard() {
    if (pressed) link.release_held();
  }
  // Must outlive the guard, whose destructor still sends through it.
  McpInputLink& link;
  bool pressed = false;
};

// One packet; a failure mapped with its dirty flag.
std::expected<void, McpStructuredError> ptr_send(McpInputLink& link, const WrpInputPacket& p, bool dirty) {
  auto sent = link.send(p);
  if (!sent) return std::unexpected(McpStructuredError::from_backend_err(sent.error(), dirty));
  return {};
}

// A tap: finger down, 28 ms, baseline, lifted.
asio::awaitable<AckBaselineResult> ptr_tap(McpInputLink& link, HeldPressGuard& held, std::uint32_t x, std::uint32_t y) {
  // Set before the send, since a press that reports failure may still have been counted as held.
  held.pressed = true;
  if (auto s = ptr_send(link, finger_at(x, y, kTapTrackingId), true); !s) co_return std::unexpected(s.error());
  co_await ptr_sleep(kTapHold);
  // Taken just before the lift: acknowledgements numbered at or below it do not count as an answer
  // to the lift.
  const std::uint64_t b = link.ack_baseline();
  if (auto s = ptr_send(link, finger_at(x, y, -1), true); !s) co_return std::unexpected(s.error());
  held.pressed = false;
  co_return b;
}

asio::awaitable<AckBaselineResult> ptr_touch_primitive(McpInputLink& link, const std::string& action, std::uint32_t x,
                                                       std::uint32_t y) {
  HeldPressGuard held{link};
  // Without a finger on the screen there is nothing to move, so no packet goes out.
  if (action == "move") co_return link.ack_baseline();
  if (action == "down" || action == "up") {
    const std::uint64_t b = link.ack_baseline();
    if (auto s = ptr_send(link, finger_at(x, y, action == "down" ? kTapTrackingId : -1), true); !s)
      co_return std::unexpected(s.error());
    co_return b;
  }
  // Every other action is at least one tap. A double tap runs 28 + 45 + 28 = 101 ms and returns
  // the baseline of its second tap.
  auto first = co_await ptr_tap(link, held, x, y);
  if (!first || action != "double_click") co_return first;
  co_await ptr_sleep(kDoubleTapGap);
  co_return co_await ptr_tap(link, held, x, y);
}

// Press, hold, baseline, release.
asio::awaitable<AckBaselineResult> ptr_click(McpInputLink& link, HeldPressGuard& held, std::uint32_t x, std::uint32_t y,
                                             std::uint8_t buttons, std::chrono::milliseconds hold) {
  held.pressed = true;
  if (auto s = ptr_send(link, pointer_at(x, y, buttons), true); !s) co_return std::unexpected(s.error());
  co_await ptr_sleep(hold);
  const std::uint64_t b = link.ack_baseline();
  if (auto s = ptr_send(link, pointer_at(x, y, 0), true); !s) co_return std::unexpected(s.error());
  // Cleared only after the release was accepted; on each earlier return the guard of the caller
  // still lifts the button.
  held.pressed = false;
  co_return b;
}

asio::awaitable<AckBaselineResult> ptr_mouse_primitive(McpInputLink& link, const std::string& action, std::uint32_t x,
                                                       std::uint32_t y, std::uint8_t buttons) {
  HeldPressGuard held{link};
  const std::uint64_t b0 = link.ack_baseline();
  // The pointer goes to the spot with no button pressed before anything else, so the press does
  // not drag it there. Nothing has been pressed by this gesture yet, hence a failure is not dirty.
  if (auto s = ptr_send(link, pointer_at(x, y, 0), false); !s) co_return std::unexpected(s.error());
  if (action == "move") co_return b0;
  // A "down" that succeeds has to last beyond this call, until an "up" is sent. `held.pressed`
  // therefore stays false and the guard leaves the button alone.
  if (action == "down" || action == "up") {
    const std::uint64_t b = link.ack_baseline();
    if (auto s = ptr_send(link, pointer_at(x, y, action == "down" ? buttons : 0), true); !s) {
      // A press that may have been counted as held is lifted again.
      held.pressed = action == "down";
      co_return std::unexpected(s.error());
    }
    co_return b;
  }
  // Any action not named above is a single click. A double click holds 24 ms, waits 36 and holds
  // 24 again, 84 ms in all, at one unchanged position.
  if (action != "double_click") co_return co_await ptr_click(link, held, x, y, buttons, kClickHold);
  auto first = co_await ptr_click(link, held, x, y, buttons, kDoubleClickHold);
  if (!first) co_return first;
  co_await ptr_sleep(kDoubleClickGap);
  co_return co_await ptr_click(link, held, x, y, buttons, kDoubleClickHold);
}

}  // namespace

std::string coord_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Large enough for every double in fixed notation: the largest have 309 digits before the point
  // and the smallest take some 326 characters, so the error code of to_chars is not looked at.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

ProjectionResult project_snapshot_coord_to_zivara_norm(const SnapshotMeta& m, double x, double y) {
  // Checked against the size of the picture, not of the crop, because x and y are picture pixels.
  // For a cropped picture the message adds the crop and the way to address the whole monitor.
  if (!ptr_inside(x, y, m.snapshot_width, m.snapshot_height)) {
    const auto& c = m.crop_rect;
    const std::string head = "coordinate (" + coord_text(x) + ", " + coord_text(y) + ") falls outside ";
    const std::string size = std::to_string(m.snapshot_width) + "x" + std::to_string(m.snapshot_height);
    if (m.covers_whole_monitor()) return std::unexpected(out_of_bounds(head + "snapshot bounds " + size));
    return std::unexpected(out_of_bounds(
        head + "cropped snapshot bounds " + size + " (crop_rect=" + std::to_string(c.x) + "," + std::to_string(c.y) +
        " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " on " + std::to_string(m.monitor_width) +
        "x" + std::to_string(m.monitor_height) +
        " monitor); pass coordinates relative to the cropped image or set coord_space='monitor' to address "
        "full-monitor coordinates"));
  }
  // The picture may be smaller than the region it shows. A crop 800 wide from x = 100, shown 400
  // wide, gives a ratio of 2, and picture x 150 becomes monitor pixel 150 * 2 + 100 = 400.
  const double rx = static_cast<double>(at_least_one(m.crop_rect.width)) / at_least_one(m.snapshot_width);
  const double ry = static_cast<double>(at_least_one(m.crop_rect.height)) / at_least_one(m.snapshot_height);
  // Floored only after the crop origin is added, so the fraction from scaling is dropped once, at
  // the end.
  return ptr_point_at(m, ptr_floor_i64(x * rx + m.crop_rect.x), ptr_floor_i64(y * ry + m.crop_rect.y));
}

ProjectionResult project_monitor_coord_to_zivara_norm(const SnapshotMeta& m, double x, double y) {
  if (!ptr_inside(x, y, m.monitor_width, m.monitor_height))
    return std::unexpected(out_of_bounds("coordinate (" + coord_text(x) + ", " + coord_text(y) +
                                         ") falls outside monitor bounds " + std::to_string(m.monitor_width) + "x" +
                                         std::to_string(m.monitor_height) + " (coord_space='monitor')"));
  // Already in monitor pixels, so the crop and the picture size play no part.
  return ptr_point_at(m, ptr_floor_i64(x), ptr_floor_i64(y));
}

ProjectionResult project_coord_with_space(const SnapshotMeta& meta, std::string_view space, double x, double y) {
  // Surrounding white space is ignored but case is not: " monitor " is taken and "Monitor"
  // refused. Empty means "snapshot".
  const std::string_view s = wevi_proto::unicode::trim_white_space(space);
  if (s.empty() || s == "snapshot") return project_snapshot_coord_to_zivara_norm(meta, x, y);
  if (s == "monitor") return project_monitor_coord_to_zivara_norm(meta, x, y);
  return std::unexpected(McpStructuredError::new_error(
      "INVALID_ARGUMENT", "coord_space must be 'snapshot' or 'monitor', got '" + std::string(s) + "'", false, false));
}

std::expected<void, McpStructuredError> check_gui_input_capable(const wevi_proto::ZivaraTargetSummary& target) {
  // A width of 0 is taken as having no screen, whatever the kind of node. This goes before the
  // scope check, so such a target is reported as unsupported and not as out of scope.
  if (target.capabilities.node_kind == wevi_proto::ZivaraNodeKind::LinuxServer || target.resolution.width == 0)
    return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED",
        "headless Linux server does not support GUI pointer/keyboard injection; use wevi_term_* or wevi_exec_command",
        false, false));
  return check_target_mcp_scope(target, "gui_input");
}

bool is_touch_target(const wevi_proto::ZivaraTargetSummary& target) {
  const auto& c = target.capabilities;
  // Touch slots alone are not enough: a desktop or a target with a relative mouse gets pointer
  // packets even when it also takes touches.
  return c.input.multitouch_slots > 0 && !c.input.relative_mouse && !c.desktop;
}

float clamped_scroll_px(double v) {
  // Handled first because std::clamp would hand a NaN on unchanged: its comparisons are all false.
  if (std::isnan(v)) return 0.0f;
  return static_cast<float>(std::clamp(v, -kMaxScrollPx, kMaxScrollPx));
}

wevi_proto::wire::WrpInputPacket::Wheel wheel_in_notches(float dx_px, float dy_px) {
  return {true, dx_px / kScrollPxPerNotch, dy_px / kScrollPxPerNotch};
}

std::optional<double> scroll_delta(const nlohmann::json& args, std::string_view key, std::string_view alias) {
  const nlohmann::json* v = arg_member(args, key);
  // The alias counts only when nothing is found under `key`. A text under `key` gives no value,
  // even with a number under the alias.
  if (!v) v = arg_member(args, alias);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::uint8_t pointer_button_mask(const nlohmann::json& button) {
  if (button.is_string()) {
    const auto& s = button.get_ref<const std::string&>();
    if (s == "right") return 2;
    if (s == "middle") return 4;
  }
  // Everything else ends here: no string at all, an unknown name, or "Right" with a capital.
  return 1;
}

asio::awaitable<AckBaselineResult> dispatch_pointer_or_touch_primitive(McpInputLink& link, bool touch,
                                                                       std::string action, std::uint32_t x,
                                                                       std::uint32_t y, std::uint8_t buttons) {
  // The primitives take `action` by reference; it lives in this frame, which waits for them.
  if (touch) co_return co_await ptr_touch_primitive(link, action, x, y);
  co_return co_await ptr_mouse_primitive(link, action, x, y, buttons);
}

asio::awaitable<AckBaselineResult> dispatch_pointer_or_touch_primitive(std::shared_ptr<client::WrpZivaraClient> client,
                                                                       wevi_proto::ZivaraTargetSummary target,
                                                                       std::string action, std::uint32_t x,
                                                                       std::uint32_t y, std::uint8_t buttons) {
  // The link is a local of this coroutine, so the call below has to be awaited here; handing its
  // awaitable back would leave it with a link that is gone.
  ClientInputLink link(std::move(client));
  co_return co_await dispatch_pointer_or_touch_primitive(link, is_touch_target(target), std::move(action), x, y,
                                                         buttons);
}

// About one step per 18 ms, between 6 and 28 steps, at least 5 ms apart. 300 ms gives 16 steps of
// 18 ms; 0 gives 6 of 5 ms, so the shortest gesture still takes 30 ms; 1000 gives 28 of 35 ms.
// Division drops the remainder, so a gesture can end a little early.
GestureSteps gesture_steps_for(std::uint64_t duration_ms) {
  const auto steps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(duration_ms / 18, 6, 28));
  return {steps, std::max<std::uint64_t>(duration_ms / steps, 5)};
}

// The last step, i == steps, lands exactly on `to`. From 100 to 200 in 6 steps, step 1 is 116.67,
// rounded to 117. Working in doubles keeps `to - from` from overflowing 32 bits.
std::uint32_t gesture_step_coord(std::int32_t from, std::int32_t to, std::uint32_t i, std::uint32_t steps) {
  const double t = static_cast<double>(i) / static_cast<double>(std::max<std::uint32_t>(steps, 1));
  const double v = std::round(static_cast<double>(from) + (static_cast<double>(to) - static_cast<double>(from)) * t);
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(kNormMax)));
}

asio::awaitable<AckBaselineResult> run_drag_or_swipe(McpInputLink& link, bool touch, std::int32_t x0, std::int32_t y0,
                                                     std::int32_t x1, std::int32_t y1, std::uint64_t duration_ms,
                                                     std::uint8_t buttons, GestureStepCheck step_check) {
  const GestureSteps g = gesture_steps_for(duration_ms);
  // Only the two end points need this; the points between them are clamped after interpolation in
  // gesture_step_coord.
  const auto at = [](std::int32_t v) { return static_cast<std::uint32_t>(std::clamp<std::int32_t>(v, 0, kNormMax)); };
  const auto held_at = [&](std::uint32_t x, std::uint32_t y) {
    return touch ? finger_at(x, y, kSwipeTrackingId) : pointer_at(x, y, buttons);
  };
  HeldPressGuard held{link};
  // A mouse is first brought to the start with no button down. The guard is armed only after that,
  // as until then there is nothing to lift.
  if (!touch)
    if (auto s = ptr_send(link, pointer_at(at(x0), at(y0), 0), false); !s) co_return std::unexpected(s.error());
  held.pressed = true;
  if (auto s = ptr_send(link, held_at(at(x0), at(y0)), true); !s) co_return std::unexpected(s.error());
  for (std::uint32_t i = 1; i <= g.steps; ++i) {
    // The pause stands before each move, the first included, so the press rests at the start for
    // one interval.
    co_await ptr_sleep(std::chrono::milliseconds(g.interval_ms));
    // An empty `step_check` means no check. Otherwise it is asked before each move, so a gesture
    // can be stopped midway; the error is made dirty because the press has already gone out.
    if (step_check)
      if (auto ok = step_check(); !ok) {
        McpStructuredError e = std::move(ok.error());
        e.dirty = true;
        co_return std::unexpected(std::move(e));  // `held` lifts the press
      }
    const auto p = held_at(gesture_step_coord(x0, x1, i, g.steps), gesture_step_coord(y0, y1, i, g.steps));
    if (auto s = ptr_send(link, p, true); !s) co_return std::unexpected(s.error());
  }
  const std::uint64_t b = link.ack_baseline();
  // The release repeats the end point, where the last step has already arrived, so it does not
  // move the pointer any further.
  const auto end = touch ? finger_at(at(x1), at(y1), -1) : pointer_at(at(x1), at(y1), 0);
  if (auto s = ptr_send(link, end, true); !s) co_return std::unexpected(s.error());
  held.pressed = false;
  co_return b;
}

std::chrono::milliseconds input_ack_budget(std::uint32_t rtt_ms) {
  const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(rtt_ms);
  // Twice the round trip, kept within 20 to 670, plus 80: a round trip of 0 waits 100 ms, 50 waits
  // 180 and 400 waits 750. It is doubled in 64 bits, so a huge value cannot wrap to a short wait.
  return std::chrono::milliseconds(80 + std::clamp<std::uint64_t>(doubled, 20, 670));
}

asio::awaitable<AckWaitResult> await_optional_input_ack(rt::MonoTime start, const McpInputLink& link,
                                                        std::uint64_t baseline, std::chrono::milliseconds floor) {
  // The time allowed runs from this call, while the elapsed time reported runs from `start`, which
  // may lie before the packets were sent. `floor` can only lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::max(input_ack_budget(link.rtt_ms()), floor);
  const auto elapsed = [&] {
    const auto d = std::chrono::steady_clock::now() - start;
    // A `start` in the future gives 0; converted to unsigned, a negative span would become a huge
    // number.
    return d.count() < 0 ? 0
                         : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  for (;;) {
    // Running out of time is no error: the packets went out, only no answer came. It is tested
    // before the acknowledgement, so one that arrives during the last sleep may not be seen.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::pair{IdemDeliveryState::Delivered, elapsed()};
    const auto a = link.newest_ack();
    // Status 0 and numbers up to the baseline are passed over, and the loop goes on waiting for a
    // newer one.
    if (a && a->status != 0 && a->seq > baseline) {
      switch (a->status) {
        case 2:
          co_return std::unexpected(
              McpStructuredError::new_error("AGENT_SHIELD_PAUSED", "zivara host paused input injection", false, false));
        case 3:
          co_return std::unexpected(McpStructuredError::new_error(
              "PERM_ELEVATED_BLOCKED",
              "zivara OS blocked input injection (UAC secure desktop or missing accessibility permission)", false,
              false));
        // A refusal to deliver is reported as a state and not as an error, so the caller has to
        // look at the state.
        case 4:
          co_return std::pair{IdemDeliveryState::NotDelivered, elapsed()};
        // Every other status above 0 counts as acknowledged, also one this switch does not list.
        default:
          co_return std::pair{IdemDeliveryState::Acked, elapsed()};
      }
    }
    co_await ptr_sleep(kAckPoll);
  }
}

asio::awaitable<AckWaitResult> await_optional_input_ack(rt::MonoTime start,
                                                        std::shared_ptr<client::WrpZivaraClient> client,
                                                        std::uint64_t baseline, std::chrono::milliseconds floor) {
  const ClientInputLink link(std::move(client));
  co_return co_await await_optional_input_ack(start, link, baseline, floor);
}

}  // namespace wevi_zivara::mcp_core
