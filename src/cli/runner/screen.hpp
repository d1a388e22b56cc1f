#pragma once
// Screen snapshots and the snapshot tokens the pointer commands name them by: the
// capture that writes the PNG and remembers the token per host, the token an action
// uses (given, remembered and young enough, or captured now), what an action's reply
// leaves behind, and the readers of the replies' pictures, sizes and rectangles.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/args/values.hpp"
#include "cli/runner/steps.hpp"
#include "cli/state/cli_state.hpp"

namespace wevi_cli::runner {

// How long a remembered token is used again, after it was recorded.
inline constexpr std::uint64_t kSnapshotReuseMs = 290000;

// The wall clock in milliseconds since 1970, as the reuse rule reads it.
using WallClockMs = std::uint64_t (*)();

// Calls wevi_screen_capture, writes the PNG (to `output`, else "wevi-snap-<ms>.png" in
// TMPDIR or "/tmp"), records the token for the host and gives the summary object; or
// the error text. Records nothing when it fails.
asio::awaitable<std::expected<nlohmann::json, std::string>> capture_and_cache_snapshot(
    RunnerContext& ctx, std::optional<std::string> host, std::optional<args::Rect> rect,
    std::optional<std::string> parent_token, std::optional<std::uint32_t> max_edge, std::optional<std::string> output);

// The token for a pointer action: the explicit one trimmed when not blank; through the
// gateway the host's remembered one when at most kSnapshotReuseMs old by `now_ms`;
// else the token of a capture made now (possibly empty). Or the capture's error text.
asio::awaitable<std::expected<std::string, std::string>> resolve_or_capture_snapshot_token(
    RunnerContext& ctx, std::optional<std::string> host, std::optional<std::string> explicit_token,
    WallClockMs now_ms = state::wall_clock_ms);

// After an input action: records the "next_snapshot_token" its content carries and, with
// `after_snap`, writes the reply's picture there and names it in the content as
// "after_snap_path" (dropping "mime_type"). The error text of a failed write, else none.
std::optional<std::string> handle_post_action_snapshot(const nlohmann::json& result,
                                                       const std::optional<std::string>& after_snap,
                                                       state::CliState& state, const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& host, nlohmann::json& content);

// The member, or nullptr when absent or `object` is no object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// The decoded data of the first "image" block with text data in the result's "content".
std::optional<std::vector<std::uint8_t>> extract_image_bytes(const nlohmann::json& result);

// [a, b] of two non-negative integers, each taken to its low 32 bits.
std::optional<state::Size> parse_json_u32_pair(const nlohmann::json* value);

// [x, y, width, height] or {"x", "y", "width", "height"}, all non-negative integers, each
// taken to its low 32 bits.
std::optional<state::Rect> parse_json_crop_rect_u32(const nlohmann::json* value);

}  // namespace wevi_cli::runner
