#pragma once
// GUI input of the pointer tools: coordinate projection from a snapshot's or the
// monitor's pixels onto the target's normalised input space (0..65535 per axis), the
// pointer and touch primitives, drags and swipes, and the short wait for the host's
// input acknowledgement.
//
// The primitives send through an `McpInputLink` (input_link.hpp). Nothing they press
// stays down: a primitive that ends before its release (abandoned while it sleeps, a
// later send failed, a step check refused) lifts what the client counts as held before
// it returns. Only "down" leaves its button or finger pressed on purpose.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "proto/target/summary.hpp"
#include "proto/wire/input_packet.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/idem.hpp"
#include "zivara/mcp_core/input_link.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::mcp_core {

struct ProjectedPoint {
  std::uint32_t norm_x = 0, norm_y = 0;        // 0..65535
  std::uint32_t monitor_x = 0, monitor_y = 0;  // whole monitor pixels
  friend bool operator==(const ProjectedPoint&, const ProjectedPoint&) = default;
};
using ProjectionResult = std::expected<ProjectedPoint, McpStructuredError>;

// The "snapshot" space: pixels of the snapshot's picture (its crop, scaled).
ProjectionResult project_snapshot_coord_to_zivara_norm(const SnapshotMeta& meta, double x, double y);
// The "monitor" space: pixels of the whole monitor.
ProjectionResult project_monitor_coord_to_zivara_norm(const SnapshotMeta& meta, double x, double y);
// Trimmed `space`: "" or "snapshot", "monitor"; anything else INVALID_ARGUMENT.
ProjectionResult project_coord_with_space(const SnapshotMeta& meta, std::string_view space, double x, double y);
// A coordinate as the refusals show it: the shortest plain decimal ("12.5", "300"),
// "NaN", "inf" or "-inf".
std::string coord_text(double v);

// GUI capable (not a headless server, a resolution) and in the "gui_input" scope.
std::expected<void, McpStructuredError> check_gui_input_capable(const wevi_proto::ZivaraTargetSummary& target);
// Multitouch slots, no relative mouse and no desktop part: driven by touch.
bool is_touch_target(const wevi_proto::ZivaraTargetSummary& target);

inline constexpr std::int32_t kTapTrackingId = 101;
inline constexpr std::int32_t kSwipeTrackingId = 102;
inline constexpr std::uint16_t kTouchPressure = 1000;

// "left" (and anything else) 1, "right" 2, "middle" 4; compared exactly.
std::uint8_t pointer_button_mask(const nlohmann::json& button);

// Scroll deltas stay within this many pixels after the unit conversion, so that the
// packet's 32-bit floats are finite (NaN counts as 0).
inline constexpr double kMaxScrollPx = 120'000;
float clamped_scroll_px(double v);
// One wheel notch in the tools' pixels.
inline constexpr float kScrollPxPerNotch = 120;
// The wheel packet of a scroll in the tools' pixels: sent in notches (line units), so
// that 120 px is one click on every host, whatever its own pixels-per-click rule.
wevi_proto::wire::WrpInputPacket::Wheel wheel_in_notches(float dx_px, float dy_px);
// A scroll delta: the member `key` when present, else `alias`; none when that member is
// not a number (so a present "dx" of another type hides "delta_x").
std::optional<double> scroll_delta(const nlohmann::json& args, std::string_view key, std::string_view alias);

using AckBaselineResult = std::expected<std::uint64_t, McpStructuredError>;

// "click" (also any unknown action), "double_click", "move", "down", "up" at the
// normalised point. The acknowledgement baseline read before the packet to confirm.
asio::awaitable<AckBaselineResult> dispatch_pointer_or_touch_primitive(McpInputLink& link, bool touch,
                                                                       std::string action, std::uint32_t x,
                                                                       std::uint32_t y, std::uint8_t buttons);
asio::awaitable<AckBaselineResult> dispatch_pointer_or_touch_primitive(std::shared_ptr<client::WrpZivaraClient> client,
                                                                       wevi_proto::ZivaraTargetSummary target,
                                                                       std::string action, std::uint32_t x,
                                                                       std::uint32_t y, std::uint8_t buttons);

// Steps of a drag or swipe: duration ÷ 18 within 6..28, each duration ÷ steps (at least
// 5) milliseconds apart.
struct GestureSteps {
  std::uint32_t steps = 6;
  std::uint64_t interval_ms = 5;
};
GestureSteps gesture_steps_for(std::uint64_t duration_ms);
// The point of step `i` of `steps` from `from` to `to` (rounded half away from zero,
// within 0..65535).
std::uint32_t gesture_step_coord(std::int32_t from, std::int32_t to, std::uint32_t i, std::uint32_t steps);
// What a drag checks before every move; a refusal stops it.
using GestureStepCheck = std::function<std::expected<void, McpStructuredError>()>;
// A drag (mouse) or swipe (touch) from (x0, y0) to (x1, y1).
asio::awaitable<AckBaselineResult> run_drag_or_swipe(McpInputLink& link, bool touch, std::int32_t x0, std::int32_t y0,
                                                     std::int32_t x1, std::int32_t y1, std::uint64_t duration_ms,
                                                     std::uint8_t buttons, GestureStepCheck step_check);

// The delivery outcome and the whole milliseconds since `start`.
using AckWaitResult = std::expected<std::pair<IdemDeliveryState, std::uint64_t>, McpStructuredError>;
// Waits 80 ms + clamp(2 × rtt, 20, 670) ms, but at least `floor` (the engine's
// `input_ack_floor`), for an acknowledgement newer than `baseline`, polling every 8 ms:
// "acked", "not_delivered", a refusal for statuses 2 and 3, or "delivered" when none came.
asio::awaitable<AckWaitResult> await_optional_input_ack(rt::MonoTime start, const McpInputLink& link,
                                                        std::uint64_t baseline, std::chrono::milliseconds floor);
asio::awaitable<AckWaitResult> await_optional_input_ack(rt::MonoTime start,
                                                        std::shared_ptr<client::WrpZivaraClient> client,
                                                        std::uint64_t baseline, std::chrono::milliseconds floor);
// The budget alone, for a round-trip time.
std::chrono::milliseconds input_ack_budget(std::uint32_t rtt_ms);

}  // namespace wevi_zivara::mcp_core
