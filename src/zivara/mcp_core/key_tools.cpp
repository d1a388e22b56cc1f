// The keyboard, paste, release and system-action tools, and the clipboard paste they
// share.
#include <algorithm>
#include <chrono>
#include <tuple>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/keys.hpp"
#include "zivara/mcp_core/pointer_input.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultPasteSyncMs = 80;
constexpr auto kBeforeEnter = std::chrono::milliseconds(25);
constexpr auto kBeforeClipboardRestore = std::chrono::milliseconds(150);

asio::awaitable<void> keys_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The pair of the call once the operate gate passed (and, for `gui`, the GUI-capability check).
asio::awaitable<std::expected<McpResolvedTarget, McpStructuredError>> operate_on_key_target(McpToolCall& call,
                                                                                            bool gui) {
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  if (auto gate = call.engine.require_operate_mode(call.resolved->client->identity.host_id); !gate)
    co_return std::unexpected(std::move(gate.error()));
  if (gui)
    if (auto capable = check_gui_input_capable(call.resolved->target); !capable)
      co_return std::unexpected(std::move(capable.error()));
  co_return *call.resolved;
}

// The snapshot an input tool compares its observation with: the first of the two members
// that is present decides, and only a string of a known token gives one.
std::optional<SnapshotMeta> key_tool_baseline(McpToolCall& call, const McpResolvedTarget& on, std::string_view first,
                                              std::string_view second = {}) {
  const json* token = arg_member(call.args, first);
  if (!token && !second.empty()) token = arg_member(call.args, second);
  if (!token || !token->is_string()) return std::nullopt;
  const std::string& host_id = on.client->identity.host_id;
  return call.engine.snapshots().get_by_token(token->get_ref<const std::string&>(), host_id, on.target.id,
                                              call.engine.effective_triad_and_lease(host_id, false).first.epoch);
}

// The observation the arguments ask for; the input has been sent, so a failure is dirty.
asio::awaitable<McpToolResult> finish_with_observation(McpToolCall& call, const McpResolvedTarget& on, json result,
                                                       IdemDeliveryState state, std::optional<SnapshotMeta> baseline) {
  auto observed = co_await call.engine.apply_optional_post_observation(on.client, on.target, call.args, result,
                                                                       std::move(baseline));
  if (!observed) {
    McpStructuredError e = std::move(observed.error());
    e.dirty = true;
    co_return std::unexpected(std::move(e));
  }
  co_return McpToolSuccess{std::move(result), state};
}

// At most 2 s by the schema.
std::uint64_t paste_sync_delay_arg(const json& args) {
  return unsigned_arg(args, "sync_delay_ms").value_or(kDefaultPasteSyncMs);
}

// One of the names the schema lists for `key`, else `fallback`.
std::string string_arg_or(const json& args, std::string_view key, std::string_view fallback) {
  return optional_string_arg(args, key).value_or(std::string(fallback));
}

}  // namespace

asio::awaitable<std::expected<McpToolSuccess, McpStructuredError>> McpAdapterEngine::execute_clipboard_paste(
    std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::string text,
    std::string line_ending, std::string shortcut, std::uint64_t sync_delay_ms, bool restore, bool press_enter) {
  if (!target.capabilities.transfer.clipboard_sync)
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED",
        "target does not support system clipboard sync; use wevi_keyboard_type with method='unicode'", false, false));
  auto converted = normalize_paste_line_endings(text, line_ending);
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  if (converted->size() > kMaxPasteBytes)
    co_return std::unexpected(McpStructuredError::new_error(
        "MESSAGE_TOO_LARGE", "paste text exceeds 64 KiB clipboard limit; use wevi_fs_write_text for larger payloads",
        false, false));
  auto chord = resolve_paste_shortcut(shortcut, target.capabilities.node_kind);
  if (!chord) co_return std::unexpected(std::move(chord.error()));

  std::optional<std::string> kept;
  if (restore)
    if (auto old = co_await client->get_clipboard(target.id)) kept = std::move(*old);
  if (auto set = co_await client->set_clipboard(target.id, *converted); !set)
    co_return std::unexpected(McpStructuredError::from_backend_err(set.error(), true));
  if (sync_delay_ms > 0) co_await keys_sleep(std::chrono::milliseconds(sync_delay_ms));
  auto pasted = co_await dispatch_parsed_key_chord(client, target.id, std::string(chord->chord), {}, input_ack_floor());
  if (!pasted) co_return std::unexpected(std::move(pasted.error()));
  IdemDeliveryState state = pasted->state;
  if (press_enter) {
    co_await keys_sleep(kBeforeEnter);
    auto enter = co_await dispatch_parsed_key_chord(client, target.id, "enter", {}, input_ack_floor());
    if (!enter) co_return std::unexpected(std::move(enter.error()));
    state = enter->state;
  }
  bool restored = false;
  if (kept) {
    co_await keys_sleep(kBeforeClipboardRestore);
    restored = (co_await client->set_clipboard(target.id, std::move(*kept))).has_value();
  }
  co_return McpToolSuccess{json{{"chars_pasted", count_unicode_scalars(*converted)},
                                {"confirmation", idem_state_json(state)},
                                {"ok", true},
                                {"pressed_enter", press_enter},
                                {"restored_clipboard", restored},
                                {"shortcut", chord->name},
                                {"sync_delay_ms", sync_delay_ms}},
                           state};
}

asio::awaitable<McpToolResult> run_keyboard_type(McpToolCall& call) {
  auto on = co_await operate_on_key_target(call, true);
  if (!on) co_return std::unexpected(std::move(on.error()));
  auto text = required_str(call.args, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  const std::string method = string_arg_or(call.args, "method", "unicode");
  auto baseline = key_tool_baseline(call, *on, "snapshot_token", "baseline_snapshot_token");
  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(on->client->identity.host_id);
  json result;
  IdemDeliveryState state = IdemDeliveryState::Acked;
  if (method == "unicode") {
    if (text->size() > kMaxTypedBytes)
      co_return std::unexpected(
          McpStructuredError::new_error("MESSAGE_TOO_LARGE", "text input exceeds 16 KiB cap", false, false));
    const std::uint64_t before = ClientInputLink(on->client).ack_baseline();
    const auto start = std::chrono::steady_clock::now();
    if (auto sent = on->client->send_text_commit(*text); !sent)
      co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
    auto ack = co_await await_optional_input_ack(start, on->client, before, call.engine.input_ack_floor());
    if (!ack) co_return std::unexpected(std::move(ack.error()));
    state = ack->first;
    result = json{{"chars_typed", count_unicode_scalars(*text)},
                  {"confirmation", idem_state_json(state)},
                  {"method", "unicode"},
                  {"ok", true}};
  } else {
    static constexpr std::pair<std::string_view, std::string_view> kClipboardMethods[] = {
        {"clipboard_ctrl_v", "ctrl_v"},
        {"clipboard_shift_insert", "shift_insert"},
        {"clipboard_ctrl_shift_v", "ctrl_shift_v"}};
    // The schema lists no other method.
    const auto* m = std::find_if(std::begin(kClipboardMethods), std::end(kClipboardMethods),
                                 [&](const auto& e) { return e.first == method; });
    auto pasted =
        co_await call.engine.execute_clipboard_paste(on->client, on->target, std::string(*text), "preserve",
                                                     std::string(m->second), kDefaultPasteSyncMs, false, false);
    if (!pasted) co_return std::unexpected(std::move(pasted.error()));
    result = std::move(pasted->value);
    state = pasted->state;
    result["method"] = method;
    result["chars_typed"] = count_unicode_scalars(*text);
  }
  turn.release();
  co_return co_await finish_with_observation(call, *on, std::move(result), state, std::move(baseline));
}

asio::awaitable<McpToolResult> run_paste_text(McpToolCall& call) {
  auto on = co_await operate_on_key_target(call, true);
  if (!on) co_return std::unexpected(std::move(on.error()));
  auto text = required_str(call.args, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto baseline = key_tool_baseline(call, *on, "baseline_snapshot_token", "snapshot_token");
  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(on->client->identity.host_id);
  auto pasted = co_await call.engine.execute_clipboard_paste(
      on->client, on->target, std::string(*text), string_arg_or(call.args, "line_ending", "preserve"),
      string_arg_or(call.args, "shortcut", "auto"), paste_sync_delay_arg(call.args),
      optional_bool_arg(call.args, "restore_clipboard").value_or(false),
      optional_bool_arg(call.args, "press_enter").value_or(false));
  if (!pasted) co_return std::unexpected(std::move(pasted.error()));
  turn.release();
  co_return co_await finish_with_observation(call, *on, std::move(pasted->value), pasted->state, std::move(baseline));
}

asio::awaitable<McpToolResult> run_keyboard_key(McpToolCall& call) {
  auto on = co_await operate_on_key_target(call, true);
  if (!on) co_return std::unexpected(std::move(on.error()));
  auto key = required_str(call.args, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto modifiers = parse_optional_string_vec(call.args, "modifiers");
  if (!modifiers) co_return std::unexpected(std::move(modifiers.error()));
  auto baseline = key_tool_baseline(call, *on, "snapshot_token");
  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(on->client->identity.host_id);
  auto chord = co_await dispatch_parsed_key_chord(on->client, on->target.id, std::string(*key), std::move(*modifiers),
                                                  call.engine.input_ack_floor());
  if (!chord) co_return std::unexpected(std::move(chord.error()));
  turn.release();
  json result{{"confirmation", idem_state_json(chord->state)}, {"detail", chord->detail}, {"key", *key}, {"ok", true}};
  co_return co_await finish_with_observation(call, *on, std::move(result), chord->state, std::move(baseline));
}

asio::awaitable<McpToolResult> run_release_inputs(McpToolCall& call) {
  auto on = co_await operate_on_key_target(call, false);
  if (!on) co_return std::unexpected(std::move(on.error()));
  if (on->target.capabilities.node_kind == wevi_proto::ZivaraNodeKind::LinuxServer)
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED", "headless server has no GUI input device to release", false, false));
  // Not in the host's gesture line: a release must not wait behind the gesture it ends.
  on->client->release_held_inputs_now();
  co_return McpToolSuccess{json{{"host_id", on->client->identity.host_id}, {"ok", true}, {"released", true}},
                           IdemDeliveryState::Delivered};
}

asio::awaitable<McpToolResult> run_system_act(McpToolCall& call) {
  using wevi_proto::ZivaraNodeKind;
  auto on = co_await operate_on_key_target(call, false);
  if (!on) co_return std::unexpected(std::move(on.error()));
  auto given = required_str(call.args, "action");
  if (!given) co_return std::unexpected(std::move(given.error()));
  const std::string action(*given);  // one of the schema's names
  const ZivaraNodeKind kind = on->target.capabilities.node_kind;
  const bool power = action == "sleep" || action == "hibernate";
  if (kind == ZivaraNodeKind::LinuxServer && !power)
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED", "headless server supports only 'sleep' and 'hibernate' system actions", false,
        false));
  if (auto scope =
          check_target_mcp_scope(on->target, kind == ZivaraNodeKind::LinuxServer ? "terminal_exec" : "gui_input");
      !scope)
    co_return std::unexpected(std::move(scope.error()));
  // A host that says it cannot lock would answer the request without locking anything.
  if (const auto& mcp = on->target.capabilities.mcp; action == "lock_screen" && mcp && !mcp->supports_system_lock)
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED", "target does not support locking the system (supports_system_lock=false)", false,
        false));
  const bool touch = kind == ZivaraNodeKind::WeviVmInstance || kind == ZivaraNodeKind::AndroidDevice ||
                     kind == ZivaraNodeKind::HarmonyOsMobile;
  using wevi_proto::wire::NavAction;
  static constexpr std::tuple<std::string_view, NavAction, std::string_view> kNavigation[] = {
      {"home", NavAction::Home, "show_desktop"},
      {"back", NavAction::Back, ""},
      {"recents", NavAction::Recents, "mission_control"}};
  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(on->client->identity.host_id);
  std::string combo = action;
  for (const auto& [name, nav, desktop] : kNavigation) {
    if (name != action) continue;
    if (touch) {
      if (auto sent = on->client->send_nav_action(static_cast<std::uint8_t>(nav)); !sent)
        co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
      combo.clear();
    } else if (desktop.empty()) {
      auto chord =
          co_await dispatch_parsed_key_chord(on->client, on->target.id, "escape", {}, call.engine.input_ack_floor());
      if (!chord) co_return std::unexpected(std::move(chord.error()));
      combo.clear();
    } else {
      combo = std::string(desktop);
    }
  }
  if (!combo.empty())
    if (auto sent = co_await on->client->send_key_combo(on->target.id, combo); !sent)
      co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return McpToolSuccess{json{{"action", action}, {"host_id", on->client->identity.host_id}, {"ok", true}},
                           IdemDeliveryState::Delivered};
}

}  // namespace wevi_zivara::mcp_core
