// click, drag, scroll, key and type: one tool call each on a host in operate mode; the
// token the reply carries is remembered and the reply's structured content printed as
// one JSON line.
#include <algorithm>
#include <cmath>

#include "cli/runner/handlers.hpp"
#include "cli/runner/screen.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;

constexpr std::uint64_t kObserveAfterMs = 350;
constexpr std::uint64_t kPasteSyncDelayMs = 80;

// The codes of a token the host no longer accepts: a click captures again and repeats.
constexpr std::string_view kStaleTokenCodes[] = {"SNAPSHOT_TOKEN_UNKNOWN", "SNAPSHOT_TOKEN_EXPIRED",
                                                 "SNAPSHOT_EPOCH_CHANGED", "SNAPSHOT_EXPIRED"};

json coordinate(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Host resolution and ensure connection and mode in operate: the host to name, or
// nothing once the failure is printed.
asio::awaitable<std::optional<std::optional<std::string>>> operate_host(RunnerContext& ctx,
                                                                        const std::optional<std::string>& host) {
  auto ensured = co_await ensure_connected_and_mode(
      ctx.dispatcher, resolve_effective_host(host, ctx.state.default_host_id), std::string("operate"));
  if (!ensured) {
    report_error(ensured.error());
    co_return std::nullopt;
  }
  co_return std::move(*ensured);
}

// The pointer commands' token, or nothing once the failure is printed.
asio::awaitable<std::optional<std::string>> action_token(RunnerContext& ctx, const std::optional<std::string>& host,
                                                         const std::optional<std::string>& given) {
  auto token = co_await resolve_or_capture_snapshot_token(ctx, host, given);
  if (!token) {
    report_error(token.error());
    co_return std::nullopt;
  }
  co_return std::move(*token);
}

json base_arguments(const std::optional<std::string>& host) {
  json arguments = json::object();
  if (host) arguments["host_id"] = *host;
  return arguments;
}

// Where a pointer command acts: the host in operate mode and the snapshot token.
struct Aim {
  std::optional<std::string> host;
  std::string token;
};

// The host, then the token; nothing once a failure is printed.
asio::awaitable<std::optional<Aim>> aim(RunnerContext& ctx, const std::optional<std::string>& host,
                                        const std::optional<std::string>& given) {
  auto resolved = co_await operate_host(ctx, host);
  if (!resolved) co_return std::nullopt;
  auto token = co_await action_token(ctx, *resolved, given);
  if (!token) co_return std::nullopt;
  co_return Aim{std::move(*resolved), std::move(*token)};
}

json token_arguments(const std::optional<std::string>& host, const std::string& token) {
  json arguments = base_arguments(host);
  arguments["snapshot_token"] = token;
  return arguments;
}

// The look after the action is asked for with a picture to save; a click may also only
// wait for it.
void add_observation(json& arguments, const std::optional<std::string>& after_snap,
                     std::optional<std::uint64_t> observe_ms, bool wait_without_picture) {
  if (after_snap) {
    arguments["return_snapshot"] = true;
    arguments["observe_after_ms"] = observe_ms.value_or(kObserveAfterMs);
  } else if (wait_without_picture && observe_ms) {
    arguments["observe_after_ms"] = *observe_ms;
  }
}

// Records the token a refused click's reply carries, with what sizes it names.
void remember_error_token(RunnerContext& ctx, const ToolError& error, const std::optional<std::string>& host) {
  const json& details = error.structured;
  const json* error_details = nullptr;
  if (const json* e = find_member(details, "error"); e && e->is_object()) error_details = find_member(*e, "details");
  const json* token = find_member(details, "snapshot_token");
  if (!token && error_details) token = find_member(*error_details, "snapshot_token");
  if (!token || !token->is_string() || !host) return;
  const auto* previous = ctx.state.latest_snapshot_for(*host);
  auto find = [](const json* object, std::string_view key) { return object ? find_member(*object, key) : nullptr; };
  auto pair = [&](const char* key) {
    auto v = parse_json_u32_pair(find(error_details, key));
    if (!v) v = parse_json_u32_pair(find(&details, key));
    return v;
  };
  auto snapshot = pair("snapshot_size");
  if (!snapshot) snapshot = previous ? previous->snapshot_size : state::Size{0, 0};
  auto monitor = pair("monitor_size");
  if (!monitor) monitor = previous ? previous->monitor_size : *snapshot;
  auto rect = parse_json_crop_rect_u32(find(error_details, "crop_rect"));
  if (!rect) rect = parse_json_crop_rect_u32(find(&details, "crop_rect"));
  if (!rect) rect = previous ? previous->crop_rect : state::Rect{0, 0, (*monitor)[0], (*monitor)[1]};
  ctx.state.record_snapshot(ctx.data_dir, *host, token->get<std::string>(), *snapshot, *monitor, *rect);
}

// The end every action shares: records what the reply leaves behind and prints its
// structured content as one JSON line.
int finish_action(RunnerContext& ctx, const json& result, const std::optional<std::string>& after_snap,
                  const std::optional<std::string>& host) {
  json content = structured_content(result);
  if (auto failed = handle_post_action_snapshot(result, after_snap, ctx.state, ctx.data_dir, host, content)) {
    report_error(*failed);
    return 1;
  }
  print_line(stdout, compact_json(content));
  return 0;
}

// The action's reply, or nothing once the failed call is printed.
asio::awaitable<std::optional<json>> call_action(RunnerContext& ctx, std::string tool, json arguments) {
  auto result = co_await ctx.dispatcher.call_tool(std::move(tool), std::move(arguments));
  if (!result) {
    report_error(result.error());
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

// One action call, then the tool error line or the shared end.
asio::awaitable<int> act(RunnerContext& ctx, std::string tool, json arguments,
                         const std::optional<std::string>& after_snap, const std::optional<std::string>& host) {
  const auto result = co_await call_action(ctx, std::move(tool), std::move(arguments));
  if (!result) co_return 1;
  if (const auto error = extract_tool_error(*result)) {
    print_line(stderr, tool_error_line(*error));
    co_return 1;
  }
  co_return finish_action(ctx, *result, after_snap, host);
}

}  // namespace

asio::awaitable<int> run_click(RunnerContext& ctx, zc::Click cmd) {
  const auto target = co_await aim(ctx, cmd.host, cmd.snapshot_token);
  if (!target) co_return 1;
  const auto& host = target->host;
  auto arguments_with = [&](const std::string& t) {
    json arguments = token_arguments(host, t);
    arguments["x"] = coordinate(cmd.x);
    arguments["y"] = coordinate(cmd.y);
    arguments["action"] = cmd.double_click ? "double_click" : "click";
    arguments["button"] = cmd.button;
    arguments["coord_space"] = cmd.coord_space;
    add_observation(arguments, cmd.after_snap, cmd.observe_ms, true);
    return arguments;
  };
  auto result = co_await call_action(ctx, "wevi_pointer_action", arguments_with(target->token));
  if (!result) co_return 1;
  auto error = extract_tool_error(*result);
  // Only a token this command chose itself is captured again, once.
  if (error && !cmd.snapshot_token && std::ranges::find(kStaleTokenCodes, error->code) != std::end(kStaleTokenCodes)) {
    const auto fresh =
        co_await capture_and_cache_snapshot(ctx, host, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (fresh) {
      auto again = co_await ctx.dispatcher.call_tool(
          "wevi_pointer_action", arguments_with(string_member(*fresh, "snapshot_token").value_or("")));
      if (again) {
        result = std::move(*again);
        error = extract_tool_error(*result);
      }
    }
  }
  if (error) {
    print_line(stderr, tool_error_line(*error));
    remember_error_token(ctx, *error, host);
    co_return 1;
  }
  co_return finish_action(ctx, *result, cmd.after_snap, host);
}

asio::awaitable<int> run_drag(RunnerContext& ctx, zc::Drag cmd) {
  const auto target = co_await aim(ctx, cmd.host, cmd.snapshot_token);
  if (!target) co_return 1;
  json arguments = token_arguments(target->host, target->token);
  arguments["action"] = "drag";
  arguments["x"] = coordinate(cmd.x1);
  arguments["y"] = coordinate(cmd.y1);
  arguments["to_x"] = coordinate(cmd.x2);
  arguments["to_y"] = coordinate(cmd.y2);
  arguments["duration_ms"] = cmd.duration_ms;
  arguments["coord_space"] = cmd.coord_space;
  add_observation(arguments, cmd.after_snap, cmd.observe_ms, false);
  co_return co_await act(ctx, "wevi_pointer_action", std::move(arguments), cmd.after_snap, target->host);
}

asio::awaitable<int> run_scroll(RunnerContext& ctx, zc::Scroll cmd) {
  const auto target = co_await aim(ctx, cmd.host, cmd.snapshot_token);
  if (!target) co_return 1;
  json arguments = token_arguments(target->host, target->token);
  arguments["x"] = coordinate(cmd.x);
  arguments["y"] = coordinate(cmd.y);
  arguments["dx"] = coordinate(cmd.dx);
  arguments["dy"] = coordinate(cmd.dy);
  arguments["unit"] = cmd.unit;
  arguments["coord_space"] = cmd.coord_space;
  add_observation(arguments, cmd.after_snap, cmd.observe_ms, false);
  co_return co_await act(ctx, "wevi_scroll", std::move(arguments), cmd.after_snap, target->host);
}

asio::awaitable<int> run_key(RunnerContext& ctx, zc::Key cmd) {
  const auto host = co_await operate_host(ctx, cmd.host);
  if (!host) co_return 1;
  json arguments = base_arguments(*host);
  arguments["key"] = cmd.chord;
  if (!cmd.modifiers.empty()) arguments["modifiers"] = cmd.modifiers;
  add_observation(arguments, cmd.after_snap, cmd.observe_ms, false);
  co_return co_await act(ctx, "wevi_keyboard_key", std::move(arguments), cmd.after_snap, *host);
}

asio::awaitable<int> run_type(RunnerContext& ctx, zc::Type cmd) {
  const auto host = co_await operate_host(ctx, cmd.host);
  if (!host) co_return 1;
  json arguments = base_arguments(*host);
  arguments["text"] = cmd.text;
  if (cmd.paste) {
    arguments["line_ending"] = cmd.crlf ? "crlf" : "preserve";
    arguments["sync_delay_ms"] = cmd.sync_delay_ms.value_or(kPasteSyncDelayMs);
    arguments["restore_clipboard"] = cmd.restore_clipboard;
    arguments["press_enter"] = cmd.enter;
  }
  add_observation(arguments, cmd.after_snap, cmd.observe_ms, false);
  const auto result =
      co_await call_action(ctx, cmd.paste ? "wevi_paste_text" : "wevi_keyboard_type", std::move(arguments));
  if (!result) co_return 1;
  if (const auto error = extract_tool_error(*result)) {
    print_line(stderr, tool_error_line(*error));
    co_return 1;
  }
  if (cmd.enter && !cmd.paste) {
    // Whatever the Enter press gives, the typing's reply is the command's.
    json enter = base_arguments(*host);
    enter["key"] = "enter";
    (void)co_await ctx.dispatcher.call_tool("wevi_keyboard_key", std::move(enter));
  }
  co_return finish_action(ctx, *result, cmd.after_snap, *host);
}

}  // namespace wevi_cli::runner
