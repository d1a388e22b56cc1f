#pragma once
// A small batch of GUI steps in one tool call: clicks, double clicks, drags, scrolls,
// text, key chords and waits. Every step is checked before any input goes out; then the
// steps run in order, each after the operate gate (a human pause stops the batch before
// its next step), until the first failure. The progress says how many steps completed
// and whether one was under way, which tells a caller whether the host may have changed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/pointer_input.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"

namespace wevi_zivara::mcp_core {

inline constexpr std::size_t kMaxSequenceSteps = 8;
inline constexpr std::uint64_t kMaxSequenceTextBytes = 16384;
inline constexpr std::uint64_t kMaxSequenceWaitMs = 8000;
inline constexpr std::uint64_t kMaxSequenceSleepMs = 3000;
inline constexpr std::uint64_t kMinSequenceDragMs = 60;
inline constexpr std::uint64_t kMaxSequenceDragMs = 2000;
// The whole batch, the waits for the host's gesture turn not counted.
inline constexpr std::chrono::milliseconds kSequenceHardLimit{25000};

enum class McpSequenceKind { Click, DoubleClick, Drag, Scroll, Type, Key, Wait };
// "click", "double_click", "drag", "scroll", "type", "key", "wait".
std::string_view sequence_kind_name(McpSequenceKind kind);

// One checked step: its points projected, its numbers within their limits.
struct McpSequenceStep {
  McpSequenceKind kind = McpSequenceKind::Wait;
  ProjectedPoint at, to;  // pointer kinds; `to` for a drag
  // Pointer kinds: a type or key step comes later in the batch. Such a step's packets go by
  // the session, as text and keys do, so that these cannot overtake a datagram of it.
  bool before_keys = false;
  std::uint64_t ms = 0;  // a drag's duration (60..2,000) or a wait's sleep (at most 3,000)
  float dx = 0, dy = 0;  // scroll pixels, within ±120,000
  std::string text;      // type
  std::string key;       // key, with its modifiers
  std::vector<std::string> modifiers;
};

// "steps" as an array of 1..8 entries, else INVALID_ARGUMENT.
std::expected<const nlohmann::json*, McpStructuredError> action_sequence_steps(const nlohmann::json& args);

// Checks every step in order: its kind, a snapshot for pointer steps and their points
// within it, key chords that parse, at most 16 KiB of text and 8,000 ms of planned waits
// in all. The first refusal is the answer; nothing is sent. Marks the pointer steps
// `before_keys`.
std::expected<std::vector<McpSequenceStep>, McpStructuredError> validate_action_sequence_steps(
    const nlohmann::json& steps, const std::optional<SnapshotMeta>& snapshot, std::string_view default_space);

using McpStepResult = std::expected<void, McpStructuredError>;

// What the steps act through: the engine's client (action_sequence.cpp), a recorder in
// the fuzz target. A failure carries its own dirty flag; the runner raises it once a
// step has completed.
class McpSequenceEffects {
 public:
  virtual ~McpSequenceEffects() = default;
  // The operate gate before each step, without sliding the mode lease.
  virtual McpStepResult check_step() = 0;
  // Lifts whatever may still be held.
  virtual void release_held() = 0;
  // Click or double click with the left button (a tap on a touch target).
  virtual asio::awaitable<McpStepResult> click(const McpSequenceStep& step) = 0;
  // A drag with the left button (a swipe on a touch target), checked before every move.
  virtual asio::awaitable<McpStepResult> drag(const McpSequenceStep& step) = 0;
  // A move without buttons (its failure not dirty), then the wheel (dirty).
  virtual McpStepResult scroll(const McpSequenceStep& step) = 0;
  // One text commit; an empty text sends nothing.
  virtual McpStepResult type(const McpSequenceStep& step) = 0;
  virtual asio::awaitable<McpStepResult> key(const McpSequenceStep& step) = 0;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// Written only by the runner; read by its caller once the runner stopped (finished,
// failed or abandoned at a time-out).
struct McpSequenceProgress {
  std::uint64_t completed = 0;
  bool dirty = false;  // true exactly while a step runs
};

// Validates the steps, then runs them. A refused step check lifts what is held and fails
// dirty when a step completed before; a failing step ends the batch with its error.
asio::awaitable<McpStepResult> execute_action_sequence(McpSequenceEffects& fx, const nlohmann::json& steps,
                                                       const std::optional<SnapshotMeta>& snapshot,
                                                       std::string_view default_space, McpSequenceProgress& progress);

}  // namespace wevi_zivara::mcp_core
