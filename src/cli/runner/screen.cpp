// Snapshots: the capture, the token an action uses, what an action's reply leaves
// behind, the readers of the replies, and `snap`.
#include "cli/runner/screen.hpp"

#include <cstdlib>

#include "cli/runner/handlers.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace uni = wevi_proto::unicode;

// A non-negative JSON integer, taken to its low 32 bits.
std::optional<std::uint32_t> u32_of(const json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> u32_member(const json& object, std::string_view key) {
  const json* value = find_member(object, key);
  return value ? u32_of(*value) : std::nullopt;
}

// The key a capture or an action's result is recorded under.
std::string host_key(const std::optional<std::string>& host, const state::CliState& state) {
  if (host) return *host;
  return state.default_host_id.value_or("default");
}

fs::path default_snapshot_path() {
  const char* dir = std::getenv("TMPDIR");
  return fs::path(dir ? dir : "/tmp") / ("wevi-snap-" + std::to_string(state::wall_clock_ms()) + ".png");
}

std::string path_text(const fs::path& path) { return uni::from_utf8_lossy(path.native()); }

std::optional<std::string> write_picture(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  if (auto written = wevi_zivara::vault::atomic_write_bytes(path, bytes); !written) return written.error();
  return std::nullopt;
}

}  // namespace

const json* find_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::vector<std::uint8_t>> extract_image_bytes(const json& result) {
  const json* content = find_member(result, "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const auto& block : *content) {
    const auto type = string_member(block, "type");
    if (!type || *type != "image") continue;
    if (const auto data = string_member(block, "data")) return wevi_zivara::ws::base64_decode(*data);
  }
  return std::nullopt;
}

std::optional<state::Size> parse_json_u32_pair(const json* value) {
  if (!value || !value->is_array() || value->size() != 2) return std::nullopt;
  const auto a = u32_of((*value)[0]), b = u32_of((*value)[1]);
  if (!a || !b) return std::nullopt;
  return state::Size{*a, *b};
}

std::optional<state::Rect> parse_json_crop_rect_u32(const json* value) {
  if (!value) return std::nullopt;
  state::Rect rect{};
  if (value->is_array()) {
    if (value->size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto v = u32_of((*value)[i]);
      if (!v) return std::nullopt;
      rect[i] = *v;
    }
    return rect;
  }
  if (!value->is_object()) return std::nullopt;
  const std::string_view keys[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto v = u32_member(*value, keys[i]);
    if (!v) return std::nullopt;
    rect[i] = *v;
  }
  return rect;
}

asio::awaitable<std::expected<json, std::string>> capture_and_cache_snapshot(
    RunnerContext& ctx, std::optional<std::string> host, std::optional<args::Rect> rect,
    std::optional<std::string> parent_token, std::optional<std::uint32_t> max_edge, std::optional<std::string> output) {
  json arguments = json::object();
  if (host) arguments["host_id"] = *host;
  if (rect) arguments["rect"] = {{"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}};
  if (parent_token) arguments["parent_snapshot_token"] = *parent_token;
  if (max_edge) arguments["max_edge"] = *max_edge;
  const auto result = co_await ctx.dispatcher.call_tool("wevi_screen_capture", std::move(arguments));
  if (!result) co_return std::unexpected(result.error());
  if (const auto error = extract_tool_error(*result)) co_return std::unexpected(error->code + ": " + error->message);
  const auto png = extract_image_bytes(*result);
  if (!png) co_return std::unexpected(std::string("wevi_screen_capture returned no PNG image payload"));
  const json content = structured_content(*result);
  const fs::path path = output ? fs::path(*output) : default_snapshot_path();
  if (auto failed = write_picture(path, *png)) co_return std::unexpected(std::move(*failed));

  const std::uint32_t width = u32_member(content, "width").value_or(0);
  const std::uint32_t height = u32_member(content, "height").value_or(0);
  const std::uint32_t monitor_width = u32_member(content, "monitor_width").value_or(0);
  const std::uint32_t monitor_height = u32_member(content, "monitor_height").value_or(0);
  const std::string token = string_member(content, "snapshot_token").value_or("");
  // Only an object names the cached region; an array is copied into the summary alone.
  state::Rect cached{0, 0, monitor_width, monitor_height};
  const json* crop = find_member(content, "crop_rect");
  if (crop && crop->is_object())
    cached = {u32_member(*crop, "x").value_or(0), u32_member(*crop, "y").value_or(0),
              u32_member(*crop, "width").value_or(monitor_width), u32_member(*crop, "height").value_or(monitor_height)};
  ctx.state.record_snapshot(ctx.data_dir, host_key(host, ctx.state), token, {width, height},
                            {monitor_width, monitor_height}, cached);

  const json* scale = find_member(content, "scale");
  co_return json{
      {"crop_rect", crop ? *crop : json{{"x", 0}, {"y", 0}, {"width", monitor_width}, {"height", monitor_height}}},
      {"monitor_size", {monitor_width, monitor_height}},
      {"ok", true},
      {"path", path_text(path)},
      {"scale", scale ? *scale : json::array({1.0, 1.0})},
      {"snapshot_size", {width, height}},
      {"snapshot_token", token},
  };
}

asio::awaitable<std::expected<std::string, std::string>> resolve_or_capture_snapshot_token(
    RunnerContext& ctx, std::optional<std::string> host, std::optional<std::string> explicit_token,
    WallClockMs now_ms) {
  if (explicit_token) {
    const auto trimmed = uni::trim_white_space(*explicit_token);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  // An engine in this process lives for this command only: it knows no earlier token.
  if (ctx.dispatcher.gui_http_proxy()) {
    if (const auto* cached = ctx.state.latest_snapshot_for(host)) {
      const std::uint64_t now = now_ms();
      const std::uint64_t age = now > cached->captured_at_ms ? now - cached->captured_at_ms : 0;
      if (age <= kSnapshotReuseMs) co_return cached->snapshot_token;
    }
  }
  const auto summary =
      co_await capture_and_cache_snapshot(ctx, std::move(host), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!summary) co_return std::unexpected(summary.error());
  co_return string_member(*summary, "snapshot_token").value_or("");
}

std::optional<std::string> handle_post_action_snapshot(const json& result, const std::optional<std::string>& after_snap,
                                                       state::CliState& state, const fs::path& data_dir,
                                                       const std::optional<std::string>& host, json& content) {
  if (const auto next = string_member(content, "next_snapshot_token")) {
    const std::string key = host_key(host, state);
    const state::CachedSnapshotState* previous = state.latest_snapshot_for(key);
    const std::uint32_t width =
        u32_member(content, "snapshot_width").value_or(previous ? previous->snapshot_size[0] : 0);
    const std::uint32_t height =
        u32_member(content, "snapshot_height").value_or(previous ? previous->snapshot_size[1] : 0);
    auto monitor = parse_json_u32_pair(find_member(content, "monitor_size"));
    if (!monitor) {
      const auto mw = u32_member(content, "monitor_width"), mh = u32_member(content, "monitor_height");
      if (mw && mh)
        monitor = state::Size{*mw, *mh};
      else
        monitor = previous ? previous->monitor_size : state::Size{width, height};
    }
    auto rect = parse_json_crop_rect_u32(find_member(content, "crop_rect"));
    if (!rect) rect = previous ? previous->crop_rect : state::Rect{0, 0, (*monitor)[0], (*monitor)[1]};
    state.record_snapshot(data_dir, key, *next, {width, height}, *monitor, *rect);
  }
  if (!after_snap) return std::nullopt;
  const auto png = extract_image_bytes(result);
  if (!png) return std::nullopt;
  if (auto failed = write_picture(*after_snap, *png)) return failed;
  if (content.is_object()) {
    content.erase("mime_type");
    content["after_snap_path"] = path_text(*after_snap);
  }
  return std::nullopt;
}

asio::awaitable<int> run_snap(RunnerContext& ctx, zc::Snap cmd) {
  // A snapshot needs no particular control mode.
  const auto ensured = co_await ensure_connected_and_mode(
      ctx.dispatcher, resolve_effective_host(cmd.host, ctx.state.default_host_id), std::nullopt);
  if (!ensured) {
    report_error(ensured.error());
    co_return 1;
  }
  const auto summary =
      co_await capture_and_cache_snapshot(ctx, *ensured, cmd.rect, cmd.parent_token, cmd.max_edge, cmd.output);
  if (!summary) {
    report_error(summary.error());
    co_return 1;
  }
  if (cmd.json) {
    print_line(stdout, compact_json(*summary));
    co_return 0;
  }
  const auto size = [&](std::string_view key) {
    const auto pair = parse_json_u32_pair(find_member(*summary, key)).value_or(state::Size{0, 0});
    return std::to_string(pair[0]) + "x" + std::to_string(pair[1]);
  };
  print_line(stdout, "Snapshot " + size("snapshot_size") + " of a " + size("monitor_size") + " screen written to " +
                         display_text(summary->value("path", std::string())));
  co_return 0;
}

}  // namespace wevi_cli::runner
