#pragma once
// Action sequences from fuzzer bytes, run against recording effects whose n-th action
// may fail and whose step check may refuse at step k; a broken rule aborts.
// - A batch of 0 or 9 steps is refused by its shape.
// - A refused batch acted on nothing: no step check, no action, no release.
// - An accepted batch's steps lie within their limits: points on the monitor and within
//   0..65535, drags of 60..2,000 ms, sleeps of at most 3,000 ms, finite scroll deltas
//   within ±120,000, at most 16 KiB of text and 8,000 ms of planned waits.
// - The runner acts step by step in order and stops at the first refusal or failure:
//   the completed count is the failing step's index, a refusal lifts what is held and
//   is dirty only after a completed step, a failure is dirty after one or by its own flag.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "mcp_input/pointer_checks.hpp"
#include "zivara/mcp_core/action_sequence.hpp"

namespace wevi_fuzz_mcp_input {

// Records what the runner asks for.
class RecordingSequenceEffects final : public mc::McpSequenceEffects {
 public:
  RecordingSequenceEffects(std::uint32_t refuse_at_check, std::uint32_t fail_at_action, bool failure_dirty)
      : refuse_at_(refuse_at_check), fail_at_(fail_at_action), failure_dirty_(failure_dirty) {}

  mc::McpStepResult check_step() override {
    if (checks++ == refuse_at_)
      return std::unexpected(mc::McpStructuredError::new_error("PAUSED_BY_HUMAN", "paused", false, false));
    return {};
  }
  void release_held() override { ++releases; }
  asio::awaitable<mc::McpStepResult> click(const mc::McpSequenceStep& s) override { co_return act(s); }
  asio::awaitable<mc::McpStepResult> drag(const mc::McpSequenceStep& s) override { co_return act(s); }
  mc::McpStepResult scroll(const mc::McpSequenceStep& s) override { return act(s); }
  mc::McpStepResult type(const mc::McpSequenceStep& s) override { return act(s); }
  asio::awaitable<mc::McpStepResult> key(const mc::McpSequenceStep& s) override { co_return act(s); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    co_return;
  }

  std::uint32_t checks = 0;
  std::uint32_t releases = 0;
  std::vector<mc::McpSequenceKind> acted;  // the kinds acted on, a failed action included
  std::vector<std::chrono::milliseconds> slept;

 private:
  mc::McpStepResult act(const mc::McpSequenceStep& s) {
    acted.push_back(s.kind);
    if (acted.size() - 1 == fail_at_)
      return std::unexpected(
          mc::McpStructuredError::new_error("EXECUTION_FAILED", "zivara send channel closed", false, failure_dirty_));
    return {};
  }
  std::uint32_t refuse_at_, fail_at_;
  bool failure_dirty_;
};

// One step object from the bytes: any kind (or none), members of fitting and of wrong types.
inline nlohmann::json fuzz_sequence_step(ByteReader& r) {
  using nlohmann::json;
  static const char* const kKinds[] = {"click", "double_click", "drag", "scroll", "type",
                                       "key",   "wait",         "down", "Click"};
  static const char* const kSpaces[] = {"snapshot", "monitor", " monitor", "pixels"};
  static const char* const kKeys[] = {"a", "ctrl+c", "escape", "ctrl+nosuchkey", "", "lock_screen", "F5", "shift"};
  const std::uint8_t shape = r.take<std::uint8_t>();
  json step = json::object();
  if (shape % 10 != 9) step["kind"] = kKinds[shape % 9];
  const std::uint8_t members = r.take<std::uint8_t>();
  const auto number = [&](bool raw) -> json {
    if (raw) return r.take<double>();
    return static_cast<std::int64_t>(r.take<std::int16_t>());
  };
  if (members & 1) step["x"] = number(members & 0x80);
  if (members & 2) step["y"] = number(members & 0x80);
  if (members & 4) {
    step["to_x"] = number(members & 0x80);
    step["to_y"] = number(false);
  }
  if (members & 8) step["coord_space"] = kSpaces[r.take<std::uint8_t>() % 4];
  if (members & 16) {
    const std::uint8_t d = r.take<std::uint8_t>();
    if (d & 1) step["dx"] = d & 2 ? json("a") : number(true);
    if (d & 4) step["delta_x"] = number(true);
    if (d & 8) step["dy"] = number(true);
    if (d & 16) step["delta_y"] = d & 32 ? json(true) : number(true);
  }
  if (members & 32) {
    const std::uint16_t n = r.take<std::uint16_t>();
    step["text"] = std::string(n % 2 ? n : n / 4, 'x');
    step["key"] = kKeys[n % 8];
    if (n & 0x100) step["modifiers"] = n & 0x200 ? json("ctrl") : json::array({"ctrl", "shift"});
  }
  if (members & 64) step["ms"] = members & 0x80 ? json(r.take<double>()) : json(r.take<std::int32_t>() % 9000);
  return step;
}

inline void check_sequence(const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  const std::uint8_t head = r.take<std::uint8_t>();
  std::optional<mc::SnapshotMeta> snapshot;
  if (head & 1) {
    mc::SnapshotMeta m;
    m.snapshot_width = r.take<std::uint16_t>();
    m.snapshot_height = r.take<std::uint16_t>();
    m.monitor_width = std::max<std::uint32_t>(r.take<std::uint16_t>(), 1);
    m.monitor_height = std::max<std::uint32_t>(r.take<std::uint16_t>(), 1);
    m.crop_rect = {0, 0, m.monitor_width, m.monitor_height};
    snapshot = m;
  }
  const std::size_t count = (head >> 1) % 10;
  nlohmann::json steps = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) steps.push_back(fuzz_sequence_step(r));
  // 0 or 9 steps never reach the runner.
  if (const auto shape = mc::action_sequence_steps(nlohmann::json{{"steps", steps}}); !shape) {
    if (count != 0 && count <= 8) std::abort();
    if (shape.error().code != "INVALID_ARGUMENT") std::abort();
    return;
  }
  const std::uint32_t refuse_at = r.take<std::uint8_t>() % 12;
  const std::uint32_t fail_at = r.take<std::uint8_t>() % 12;
  const bool failure_dirty = head & 0x80;
  const std::string_view space = head & 0x40 ? "monitor" : "snapshot";

  RecordingSequenceEffects fx(refuse_at, fail_at, failure_dirty);
  mc::McpSequenceProgress progress;
  std::optional<mc::McpStepResult> outcome;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          outcome = co_await mc::execute_action_sequence(fx, steps, snapshot, space, progress);
        },
        asio::detached);
    io.run();
  }
  if (!outcome) std::abort();
  const auto checked = mc::validate_action_sequence_steps(steps, snapshot, space);
  if (!checked) {
    // Refused before anything acted.
    if (*outcome || outcome->error().code != checked.error().code) std::abort();
    if (fx.checks != 0 || !fx.acted.empty() || fx.releases != 0 || !fx.slept.empty()) std::abort();
    if (progress.completed != 0 || progress.dirty || checked.error().dirty) std::abort();
    static const std::string_view kCodes[] = {"INVALID_ARGUMENT", "ACTION_SEQUENCE_INVALID", "SNAPSHOT_REQUIRED",
                                              "COORD_OUT_OF_BOUNDS", "MESSAGE_TOO_LARGE"};
    if (std::find(std::begin(kCodes), std::end(kCodes), checked.error().code) == std::end(kCodes)) std::abort();
    return;
  }

  std::uint64_t text = 0, planned = 0;
  for (std::size_t i = 0; i < checked->size(); ++i) {
    const auto& s = (*checked)[i];
    for (const auto* p : {&s.at, &s.to}) {
      if (p->norm_x > 65535 || p->norm_y > 65535) std::abort();
      if (snapshot && (p->monitor_x >= snapshot->monitor_width || p->monitor_y >= snapshot->monitor_height))
        std::abort();
    }
    if (!std::isfinite(s.dx) || !std::isfinite(s.dy) || std::fabs(s.dx) > 120000 || std::fabs(s.dy) > 120000)
      std::abort();
    if (s.kind == mc::McpSequenceKind::Drag && (s.ms < 60 || s.ms > 2000)) std::abort();
    if (s.kind == mc::McpSequenceKind::Wait) {
      if (s.ms > 3000) std::abort();
      const auto* given = steps[i].contains("ms") ? &steps[i]["ms"] : nullptr;
      planned +=
          given && given->is_number_integer() && given->get<std::int64_t>() >= 0 ? given->get<std::uint64_t>() : 100;
    }
    text += s.text.size();
  }
  if (checked->size() != count || text > 16384 || planned > 8000) std::abort();

  // Where the runner stopped: the first refused check or failed action.
  const std::size_t n = checked->size();
  std::size_t stop = n;
  bool refused = false;
  std::size_t actions = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == refuse_at) {
      stop = i;
      refused = true;
      break;
    }
    if ((*checked)[i].kind != mc::McpSequenceKind::Wait && actions++ == fail_at) {
      stop = i;
      break;
    }
  }
  if (progress.completed != stop) std::abort();
  if (fx.releases != (refused ? 1u : 0u)) std::abort();
  if (fx.checks != (refused ? stop + 1 : std::min(stop + 1, n))) std::abort();
  if (stop == n) {
    if (!*outcome || progress.dirty) std::abort();
  } else {
    if (*outcome) std::abort();
    const bool want_dirty = stop > 0 || (!refused && failure_dirty);
    if (outcome->error().dirty != want_dirty) std::abort();
  }
  // The actions in the steps' order, up to the stop.
  std::vector<mc::McpSequenceKind> want;
  for (std::size_t i = 0; i < std::min(stop + (refused ? 0 : 1), n); ++i)
    if ((*checked)[i].kind != mc::McpSequenceKind::Wait) want.push_back((*checked)[i].kind);
  if (fx.acted != want) std::abort();
}

}  // namespace wevi_fuzz_mcp_input
