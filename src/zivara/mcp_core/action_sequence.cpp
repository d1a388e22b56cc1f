// `wevi_action_sequence`: the steps' checks, the step runner and the tool, which runs
// the batch in the host's gesture turn under a hard time limit on the engine's clock.
#include "zivara/mcp_core/action_sequence.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/key_chord/key_chord.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/keys.hpp"
#include "zivara/mcp_core/tools.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultSequenceWaitMs = 100;
constexpr std::uint64_t kDefaultSequenceDragMs = 200;
constexpr double kDefaultSequenceDy = -120;
// How often the time limit looks at the engine's clock (which a test may move).
constexpr auto kSequenceDeadlinePoll = std::chrono::milliseconds(50);

constexpr std::array<std::pair<std::string_view, McpSequenceKind>, 7> kSequenceKinds{{
    {"click", McpSequenceKind::Click},
    {"double_click", McpSequenceKind::DoubleClick},
    {"drag", McpSequenceKind::Drag},
    {"scroll", McpSequenceKind::Scroll},
    {"type", McpSequenceKind::Type},
    {"key", McpSequenceKind::Key},
    {"wait", McpSequenceKind::Wait},
}};

bool is_pointer_kind(McpSequenceKind k) {
  return k == McpSequenceKind::Click || k == McpSequenceKind::DoubleClick || k == McpSequenceKind::Drag ||
         k == McpSequenceKind::Scroll;
}

McpStructuredError sequence_invalid(std::string message) {
  return McpStructuredError::new_error("ACTION_SEQUENCE_INVALID", std::move(message), false, false);
}

std::string step_string_or(const json& step, std::string_view key, std::string_view fallback) {
  const json* v = arg_member(step, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

ProjectionResult project_step_point(const json& step, const SnapshotMeta& meta, std::string_view space,
                                    std::string_view x_key, std::string_view y_key) {
  auto x = required_f64(step, x_key);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = required_f64(step, y_key);
  if (!y) return std::unexpected(std::move(y.error()));
  return project_coord_with_space(meta, space, *x, *y);
}

std::uint64_t sequence_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The running sums of one batch, saturating.
struct SequenceBudget {
  std::uint64_t text_bytes = 0;
  std::uint64_t wait_ms = 0;
};

std::expected<McpSequenceStep, McpStructuredError> validate_one_step(const json& step, std::size_t index,
                                                                     const std::optional<SnapshotMeta>& snapshot,
                                                                     std::string_view default_space,
                                                                     SequenceBudget& budget) {
  const std::string name = step_string_or(step, "kind", "");
  const auto* known =
      std::find_if(kSequenceKinds.begin(), kSequenceKinds.end(), [&](const auto& k) { return k.first == name; });
  if (known == kSequenceKinds.end())
    return std::unexpected(
        sequence_invalid("step[" + std::to_string(index) + "] has unsupported or hold-open kind '" + name + "'"));
  McpSequenceStep out;
  out.kind = known->second;
  if (is_pointer_kind(out.kind)) {
    const std::string space = step_string_or(step, "coord_space", default_space);
    if (!snapshot)
      return std::unexpected(McpStructuredError::new_error(
          "SNAPSHOT_REQUIRED", name + " steps inside wevi_action_sequence require snapshot_token", false, false));
    auto at = project_step_point(step, *snapshot, space, "x", "y");
    if (!at) return std::unexpected(std::move(at.error()));
    out.at = *at;
    if (out.kind == McpSequenceKind::Drag) {
      auto to = project_step_point(step, *snapshot, space, "to_x", "to_y");
      if (!to) return std::unexpected(std::move(to.error()));
      out.to = *to;
      out.ms =
          std::clamp(unsigned_arg(step, "ms").value_or(kDefaultSequenceDragMs), kMinSequenceDragMs, kMaxSequenceDragMs);
    }
    if (out.kind == McpSequenceKind::Scroll) {
      out.dx = clamped_scroll_px(scroll_delta(step, "dx", "delta_x").value_or(0));
      out.dy = clamped_scroll_px(scroll_delta(step, "dy", "delta_y").value_or(kDefaultSequenceDy));
    }
    return out;
  }
  switch (out.kind) {
    case McpSequenceKind::Key: {
      auto key = required_str(step, "key");
      if (!key) return std::unexpected(std::move(key.error()));
      auto modifiers = parse_optional_string_vec(step, "modifiers");
      if (!modifiers) return std::unexpected(std::move(modifiers.error()));
      if (auto parsed = wevi_proto::key_chord::parse_key_chord(*key, *modifiers); !parsed)
        return std::unexpected(invalid_argument(parsed.error()));
      out.key = std::string(*key);
      out.modifiers = std::move(*modifiers);
      break;
    }
    case McpSequenceKind::Type:
      out.text = step_string_or(step, "text", "");
      budget.text_bytes = sequence_sum(budget.text_bytes, out.text.size());
      if (budget.text_bytes > kMaxSequenceTextBytes)
        return std::unexpected(McpStructuredError::new_error("MESSAGE_TOO_LARGE",
                                                             "sequence total text exceeds 16 KiB limit", false, false));
      break;
    default: {  // wait
      const std::uint64_t ms = unsigned_arg(step, "ms").value_or(kDefaultSequenceWaitMs);
      budget.wait_ms = sequence_sum(budget.wait_ms, ms);
      if (budget.wait_ms > kMaxSequenceWaitMs)
        return std::unexpected(sequence_invalid("sequence total planned wait exceeds 8,000ms limit"));
      out.ms = std::min(ms, kMaxSequenceSleepMs);
      break;
    }
  }
  return out;
}

asio::awaitable<McpStepResult> run_one_step(McpSequenceEffects& fx, const McpSequenceStep& step) {
  switch (step.kind) {
    case McpSequenceKind::Click:
    case McpSequenceKind::DoubleClick:
      co_return co_await fx.click(step);
    case McpSequenceKind::Drag:
      co_return co_await fx.drag(step);
    case McpSequenceKind::Scroll:
      co_return fx.scroll(step);
    case McpSequenceKind::Type:
      co_return fx.type(step);
    case McpSequenceKind::Key:
      co_return co_await fx.key(step);
    case McpSequenceKind::Wait:
      co_await fx.sleep(std::chrono::milliseconds(step.ms));
      co_return McpStepResult{};
  }
  co_return McpStepResult{};
}

// The steps through the engine's client, in the call's gesture turn.
class ClientSequenceEffects final : public McpSequenceEffects {
 public:
  ClientSequenceEffects(McpAdapterEngine& engine, std::shared_ptr<client::WrpZivaraClient> client,
                        wevi_proto::ZivaraTargetSummary target)
      : engine_(engine), client_(std::move(client)), target_(std::move(target)) {}

  McpStepResult check_step() override {
    auto gate = engine_.require_operate_mode_active_step(client_->identity.host_id);
    if (!gate) return std::unexpected(std::move(gate.error()));
    return {};
  }
  void release_held() override { client_->release_held_inputs_now(); }
  asio::awaitable<McpStepResult> click(const McpSequenceStep& step) override {
    const std::string action(sequence_kind_name(step.kind));
    ClientInputLink link(client_, step.before_keys);
    auto done = co_await dispatch_pointer_or_touch_primitive(link, is_touch_target(target_), action, step.at.norm_x,
                                                             step.at.norm_y, kLeftButton);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return McpStepResult{};
  }
  asio::awaitable<McpStepResult> drag(const McpSequenceStep& step) override {
    auto done = co_await engine_.dispatch_drag_or_swipe_primitive(
        client_, target_, static_cast<std::int32_t>(step.at.norm_x), static_cast<std::int32_t>(step.at.norm_y),
        static_cast<std::int32_t>(step.to.norm_x), static_cast<std::int32_t>(step.to.norm_y), step.ms, kLeftButton,
        step.before_keys);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return McpStepResult{};
  }
  McpStepResult scroll(const McpSequenceStep& step) override {
    using wevi_proto::wire::WrpInputPacket;
    ClientInputLink link(client_, step.before_keys);
    if (auto s = link.send(WrpInputPacket::Pointer{false, 0, static_cast<std::int32_t>(step.at.norm_x),
                                                   static_cast<std::int32_t>(step.at.norm_y)});
        !s)
      return std::unexpected(McpStructuredError::from_backend_err(s.error(), false));
    if (auto s = link.send(wheel_in_notches(step.dx, step.dy)); !s)
      return std::unexpected(McpStructuredError::from_backend_err(s.error(), true));
    return {};
  }
  McpStepResult type(const McpSequenceStep& step) override {
    if (step.text.empty()) return {};
    if (auto s = client_->send_text_commit(step.text); !s)
      return std::unexpected(McpStructuredError::from_backend_err(s.error(), true));
    return {};
  }
  asio::awaitable<McpStepResult> key(const McpSequenceStep& step) override {
    auto chord =
        co_await dispatch_parsed_key_chord(client_, target_.id, step.key, step.modifiers, engine_.input_ack_floor());
    if (!chord) {
      // Whatever the chord's own flag, a key request or packet may have gone out.
      McpStructuredError e = std::move(chord.error());
      e.dirty = true;
      co_return std::unexpected(std::move(e));
    }
    co_return McpStepResult{};
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  static constexpr std::uint8_t kLeftButton = 1;
  McpAdapterEngine& engine_;
  std::shared_ptr<client::WrpZivaraClient> client_;
  wevi_proto::ZivaraTargetSummary target_;
};

// Returns once `deadline` passed on `clock`; a cancellation goes on to the caller.
asio::awaitable<void> sequence_deadline(const rt::Clock& clock, rt::MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kSequenceDeadlinePoll));
    auto [ec] = co_await timer.async_wait(rt::kAsTuple);
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  }
}

}  // namespace

std::string_view sequence_kind_name(McpSequenceKind kind) {
  for (const auto& [name, k] : kSequenceKinds)
    if (k == kind) return name;
  return "";
}

std::expected<const json*, McpStructuredError> action_sequence_steps(const json& args) {
  const json* steps = arg_member(args, "steps");
  if (!steps || !steps->is_array()) return std::unexpected(invalid_argument("steps must be an array of 1..=8 actions"));
  if (steps->empty() || steps->size() > kMaxSequenceSteps)
    return std::unexpected(invalid_argument("wevi_action_sequence requires between 1 and 8 steps"));
  return steps;
}

std::expected<std::vector<McpSequenceStep>, McpStructuredError> validate_action_sequence_steps(
    const json& steps, const std::optional<SnapshotMeta>& snapshot, std::string_view default_space) {
  std::vector<McpSequenceStep> out;
  SequenceBudget budget;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto step = validate_one_step(steps[i], i, snapshot, default_space, budget);
    if (!step) return std::unexpected(std::move(step.error()));
    out.push_back(std::move(*step));
  }
  bool keys_follow = false;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (is_pointer_kind(it->kind)) it->before_keys = keys_follow;
    keys_follow = keys_follow || it->kind == McpSequenceKind::Type || it->kind == McpSequenceKind::Key;
  }
  return out;
}

asio::awaitable<McpStepResult> execute_action_sequence(McpSequenceEffects& fx, const json& steps,
                                                       const std::optional<SnapshotMeta>& snapshot,
                                                       std::string_view default_space, McpSequenceProgress& progress) {
  auto checked = validate_action_sequence_steps(steps, snapshot, default_space);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  progress = {};
  for (const McpSequenceStep& step : *checked) {
    if (auto gate = fx.check_step(); !gate) {
      fx.release_held();
      McpStructuredError e = std::move(gate.error());
      e.dirty = progress.completed > 0;
      co_return std::unexpected(std::move(e));
    }
    progress.dirty = true;
    auto done = co_await run_one_step(fx, step);
    if (!done) {
      McpStructuredError e = std::move(done.error());
      if (progress.completed > 0) e.dirty = true;
      co_return std::unexpected(std::move(e));
    }
    ++progress.completed;
    progress.dirty = false;
  }
  co_return McpStepResult{};
}

asio::awaitable<McpToolResult> run_action_sequence(McpToolCall& call) {
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  const auto client = call.resolved->client;
  const auto& target = call.resolved->target;
  const std::string& host_id = client->identity.host_id;
  auto gate = call.engine.require_operate_mode(host_id);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  if (auto gui = check_gui_input_capable(target); !gui) co_return std::unexpected(std::move(gui.error()));
  const std::string space = step_string_or(call.args, "coord_space", "snapshot");
  auto steps = action_sequence_steps(call.args);
  if (!steps) co_return std::unexpected(std::move(steps.error()));

  std::optional<SnapshotMeta> snapshot;
  bool renewed = false;
  if (const json* token = arg_member(call.args, "snapshot_token");
      token && token->is_string() &&
      !wevi_proto::unicode::trim_white_space(token->get_ref<const std::string&>()).empty()) {
    auto validated =
        co_await call.engine.validate_or_elastic_renew_snapshot(client, target, token->get<std::string>(), gate->epoch);
    if (!validated) co_return std::unexpected(std::move(validated.error()));
    snapshot = std::move(validated->first);
    renewed = validated->second;
  }
  // Checked here as well, so that a refused batch does not wait for the gesture turn.
  if (auto checked = validate_action_sequence_steps(**steps, snapshot, space); !checked)
    co_return std::unexpected(std::move(checked.error()));

  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(host_id);
  ClientSequenceEffects fx(call.engine, client, target);
  McpSequenceProgress progress;
  using namespace wevi_zivara::rt::race_operators;
  auto run = execute_action_sequence(fx, **steps, snapshot, space, progress);
  auto limit = sequence_deadline(call.engine.clock(), call.engine.clock().now() + kSequenceHardLimit);
  auto outcome = co_await (std::move(run) || std::move(limit));
  // The runner was dropped at its waiting point: what its step pressed is lifted before
  // the next gesture may start.
  if (outcome.index() == 1) client->release_held_inputs_now();
  turn.release();
  if (outcome.index() == 1)
    co_return std::unexpected(McpStructuredError::new_error(
        "TIMEOUT",
        "wevi_action_sequence exceeded 25000ms hard timeout after " + std::to_string(progress.completed) + " steps",
        true, progress.completed > 0 || progress.dirty));
  if (auto& done = std::get<0>(outcome); !done) co_return std::unexpected(std::move(done.error()));

  json value{{"completed_steps", progress.completed}, {"ok", true}, {"screen_changed", "unknown"}};
  if (renewed) value["token_auto_renewed"] = true;
  auto observed = co_await call.engine.apply_optional_post_observation(client, target, call.args, value, snapshot);
  if (!observed) {
    // The steps took effect: a retry would act twice.
    McpStructuredError e = std::move(observed.error());
    e.dirty = true;
    co_return std::unexpected(std::move(e));
  }
  co_return McpToolSuccess{std::move(value), IdemDeliveryState::Delivered};
}

}  // namespace wevi_zivara::mcp_core
