// `wevi_pointer_action` and `wevi_scroll`: input at a point of a snapshot (or of the
// monitor) after the snapshot's token was checked, then the acknowledgement wait and the
// optional observation. Each call sends its packets in the host's gesture turn.
#include <algorithm>
#include <cmath>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/pointer_input.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

// A drag's duration sets its number of moves: by `gesture_steps_for`, 220 ms gives about 12 steps
// some 18 ms apart.
constexpr std::uint64_t kDefaultDragMs = 220;
// 60 / 18 falls under the floor of 6 steps, so the shortest drag still makes 6 moves, 10 ms apart.
constexpr std::uint64_t kMinDragMs = 60;
// 3000 ms reaches the ceiling of 28 steps, about 107 ms apart; the host's gesture turn is held for
// that whole time.
constexpr std::uint64_t kMaxDragMs = 3000;

// Compared exactly, so "Click" is refused. The check matters because
// `dispatch_pointer_or_touch_primitive` treats an unknown action as a click: a misspelt "move"
// would press the button.
constexpr std::string_view kPointerActions[] = {"click", "double_click", "drag", "move", "down", "up"};

// The string member, else `fallback`.
std::string string_or(const json& args, std::string_view key, std::string_view fallback) {
  // A member of another type counts as absent and raises no error: an "action" of 7 becomes
  // "click".
  const json* v = arg_member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

json monitor_px_json(const ProjectedPoint& p) { return json::array({p.monitor_x, p.monitor_y}); }

// The point both input tools act at.
struct GuiInputPoint {
  std::string token;
  double x = 0, y = 0;
  std::string space;
};
// What both input tools do first: the pair, the operate gate, GUI input, the point.
struct GuiInputStart {
  std::shared_ptr<client::WrpZivaraClient> client;
  wevi_proto::ZivaraTargetSummary target;
  std::uint64_t epoch = 0;
  GuiInputPoint point;
};

// Runs the checks that need no snapshot, stopping at the first refusal and before any packet is
// sent. `resolve_call_target` must come first, since the later checks read `call.resolved`. The
// space name is passed on unchecked; `project_coord_with_space` refuses an unknown one later.
asio::awaitable<std::expected<GuiInputStart, McpStructuredError>> start_gui_input(McpToolCall& call) {
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  // The epoch from this gate travels in the result, and both tools hand it to the snapshot
  // validation.
  auto gate = call.engine.require_operate_mode(call.resolved->client->identity.host_id);
  if (!gate) co_return std::unexpected(gate.error());
  if (auto gui = check_gui_input_capable(call.resolved->target); !gui) co_return std::unexpected(gui.error());
  auto token = required_str(call.args, "snapshot_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto x = required_f64(call.args, "x");
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto y = required_f64(call.args, "y");
  if (!y) co_return std::unexpected(std::move(y.error()));
  co_return GuiInputStart{call.resolved->client, call.resolved->target, gate->epoch,
                          GuiInputPoint{std::string(*token), *x, *y, string_or(call.args, "coord_space", "snapshot")}};
}

// The observation after the input: its failure is dirty, since the input took effect.
asio::awaitable<std::expected<std::uint64_t, McpStructuredError>> observe_after_input(McpToolCall& call,
                                                                                      const GuiInputStart& s,
                                                                                      json& value,
                                                                                      const SnapshotMeta& meta) {
  auto observed = co_await call.engine.apply_optional_post_observation(s.client, s.target, call.args, value, meta);
  if (!observed) observed.error().dirty = true;
  co_return observed;
}

}  // namespace

asio::awaitable<AckBaselineResult> McpAdapterEngine::dispatch_drag_or_swipe_primitive(
    std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::int32_t x0,
    std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint64_t duration_ms, std::uint8_t buttons,
    bool session_only) {
  // Copied before `client` is moved into the link; the step check needs the id for as long as the
  // drag runs.
  const std::string host_id = client->identity.host_id;
  ClientInputLink link(std::move(client), session_only);
  // A named check: g++ 12 mishandles a lambda temporary in a co_await expression.
  GestureStepCheck check = [this, host_id]() -> std::expected<void, McpStructuredError> {
    // Asked again before every move, so a drag stops midway once the operate mode is gone;
    // `run_drag_or_swipe` then lifts the button or finger before it returns.
    auto step = require_operate_mode_active_step(host_id);
    if (!step) return std::unexpected(step.error());
    return {};
  };
  co_return co_await run_drag_or_swipe(link, is_touch_target(target), x0, y0, x1, y1, duration_ms, buttons,
                                       std::move(check));
}

// Validates the snapshot, projects every point, then sends in the host's turn. Argument and
// projection errors therefore return while nothing is pressed.
asio::awaitable<McpToolResult> run_pointer_action(McpToolCall& call) {
  auto start = co_await start_gui_input(call);
  if (!start) co_return std::unexpected(std::move(start.error()));
  const json& args = call.args;
  // These names refer into `start`, which has to stay alive and unmoved until the coroutine ends.
  const auto& [token, x, y, space] = start->point;
  const std::string action = string_or(args, "action", "click");
  if (std::ranges::find(kPointerActions, action) == std::end(kPointerActions))
    co_return std::unexpected(invalid_argument("unsupported pointer action '" + action + "'"));
  const json* button = arg_member(args, "button");
  // A missing button becomes a JSON null, which `pointer_button_mask` maps to 1, the left button.
  const std::uint8_t mask = pointer_button_mask(button ? *button : json());

  auto validated =
      co_await call.engine.validate_or_elastic_renew_snapshot(start->client, start->target, token, start->epoch);
  if (!validated) co_return std::unexpected(std::move(validated.error()));
  const auto& [meta, renewed] = *validated;
  // Projected through the metadata the validation returned, which is also what the observation
  // later receives.
  auto from = project_coord_with_space(meta, space, x, y);
  if (!from) co_return std::unexpected(std::move(from.error()));
  std::optional<ProjectedPoint> to;
  // Both ends use the same snapshot and space. A bad "to_x" or "to_y" is found here, before the
  // press at the start point. `to` being set is what later selects the drag path.
  if (action == "drag") {
    auto tx = required_f64(args, "to_x");
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    auto ty = required_f64(args, "to_y");
    if (!ty) co_return std::unexpected(std::move(ty.error()));
    auto p = project_coord_with_space(meta, space, *tx, *ty);
    if (!p) co_return std::unexpected(std::move(p.error()));
    to = *p;
  }
  // A request of 10 ms runs as 60 and one of 10000 as 3000; without a usable value the default
  // applies.
  const std::uint64_t duration =
      std::clamp(unsigned_arg(args, "duration_ms").value_or(kDefaultDragMs), kMinDragMs, kMaxDragMs);

  // Taken after the last argument check, so a refused call never queues. Holding the turn across
  // the whole dispatch keeps another gesture that waits on this queue from mixing its packets into
  // a drag.
  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(start->client->identity.host_id);
  // Read before the dispatch, so the reported milliseconds include the gesture itself: a 220 ms
  // drag counts its own duration as well as the wait.
  const rt::MonoTime dispatched = std::chrono::steady_clock::now();
  AckBaselineResult baseline = 0;
  if (to)
    baseline = co_await call.engine.dispatch_drag_or_swipe_primitive(
        start->client, start->target, static_cast<std::int32_t>(from->norm_x), static_cast<std::int32_t>(from->norm_y),
        static_cast<std::int32_t>(to->norm_x), static_cast<std::int32_t>(to->norm_y), duration, mask);
  else
    baseline = co_await dispatch_pointer_or_touch_primitive(start->client, start->target, action, from->norm_x,
                                                            from->norm_y, mask);
  // Released before the acknowledgement wait and the observation, so the next gesture for this
  // host need not sit through them.
  turn.release();
  if (!baseline) co_return std::unexpected(std::move(baseline.error()));
  auto ack = co_await await_optional_input_ack(dispatched, start->client, *baseline, call.engine.input_ack_floor());
  if (!ack) co_return std::unexpected(std::move(ack.error()));

  // The confirmation speaks of the input's delivery, not of its effect on the picture, hence the
  // "unknown".
  json value{{"confirmation", idem_state_json(ack->first)},
             {"mapped_monitor_px", monitor_px_json(*from)},
             {"ok", true},
             {"screen_changed", "unknown"}};
  if (renewed) value["token_auto_renewed"] = true;
  if (to) value["mapped_to_monitor_px"] = monitor_px_json(*to);
  auto settle = co_await observe_after_input(call, *start, value, meta);
  if (!settle) co_return std::unexpected(std::move(settle.error()));
  value["timing_ms"] = tool_timing_json(call, std::chrono::milliseconds(ack->second), ack->second, *settle);
  co_return McpToolSuccess{std::move(value), ack->first};
}

// Places the pointer, then turns the wheel, both within one gesture turn; otherwise follows the
// same order as `run_pointer_action`.
asio::awaitable<McpToolResult> run_scroll(McpToolCall& call) {
  auto start = co_await start_gui_input(call);
  if (!start) co_return std::unexpected(std::move(start.error()));
  const json& args = call.args;
  const auto& [token, x, y, space] = start->point;
  const std::string unit(wevi_proto::unicode::trim_white_space(string_or(args, "unit", "pixels")));
  // The defaults agree in both units: -120 pixels and -1 tick × 120 are the same single notch.
  double factor = 1, default_dy = -120;
  if (unit == "ticks") {
    factor = 120;
    default_dy = -1;
  } else if (!unit.empty() && unit != "pixels") {
    co_return std::unexpected(invalid_argument("unit must be 'pixels' or 'ticks', got '" + unit + "'"));
  }
  // The limit applies after the conversion: 2000 ticks become 240000 and are cut to 120000. An
  // absent or non-numeric "dx" scrolls by 0.
  const float dx = clamped_scroll_px(scroll_delta(args, "dx", "delta_x").value_or(0) * factor);
  const float dy = clamped_scroll_px(scroll_delta(args, "dy", "delta_y").value_or(default_dy) * factor);

  auto validated =
      co_await call.engine.validate_or_elastic_renew_snapshot(start->client, start->target, token, start->epoch);
  if (!validated) co_return std::unexpected(std::move(validated.error()));
  const auto& [meta, renewed] = *validated;
  auto at = project_coord_with_space(meta, space, x, y);
  if (!at) co_return std::unexpected(std::move(at.error()));

  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(start->client->identity.host_id);
  using wevi_proto::wire::WrpInputPacket;
  // The wheel packet carries no position, so the pointer is moved to the point first, with no
  // button held. A failure here is reported with false, as no scroll was sent.
  if (auto s = start->client->send_input_now(WrpInputPacket::Pointer{false, 0, static_cast<std::int32_t>(at->norm_x),
                                                                     static_cast<std::int32_t>(at->norm_y)});
      !s)
    co_return std::unexpected(McpStructuredError::from_backend_err(s.error(), false));
  // Read between the two packets: after the move, and before the wheel so that a quick
  // acknowledgement of the wheel still counts as newer.
  const std::uint64_t baseline = ClientInputLink(start->client).ack_baseline();
  const rt::MonoTime dispatched = std::chrono::steady_clock::now();
  // From here the move has already gone out, so a failure is reported with true. `dx` and `dy`
  // stay in pixels; -360 is sent as three notches.
  if (auto s = start->client->send_input_now(wheel_in_notches(dx, dy)); !s)
    co_return std::unexpected(McpStructuredError::from_backend_err(s.error(), true));
  turn.release();
  auto ack = co_await await_optional_input_ack(dispatched, start->client, baseline, call.engine.input_ack_floor());
  if (!ack) co_return std::unexpected(std::move(ack.error()));

  // The reply gives the deltas after conversion and limiting, in pixels, so a caller can see when
  // its request was cut.
  json value{{"confirmation", idem_state_json(ack->first)},
             {"effective_delta_px", json::array({dx, dy})},
             {"mapped_monitor_px", monitor_px_json(*at)},
             {"ok", true},
             {"screen_changed", "unknown"}};
  if (renewed) value["token_auto_renewed"] = true;
  auto settle = co_await observe_after_input(call, *start, value, meta);
  if (!settle) co_return std::unexpected(std::move(settle.error()));
  co_return McpToolSuccess{std::move(value), ack->first};
}

}  // namespace wevi_zivara::mcp_core
