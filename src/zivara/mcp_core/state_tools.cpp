// The host's system state and its clipboard.
#include <algorithm>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr std::size_t kClipboardReadLimit = 128 * 1024;
constexpr std::size_t kClipboardWriteLimit = 64 * 1024;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

McpStructuredError no_clipboard_sync() {
  return McpStructuredError::new_error("CAPABILITY_UNSUPPORTED", "target does not support system clipboard sync", false,
                                       false);
}

}  // namespace

asio::awaitable<McpToolResult> run_system_state(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  const std::string& host_id = resolved.client->identity.host_id;
  if (auto open = call.engine.require_not_paused(host_id); !open) co_return std::unexpected(open.error());
  auto telemetry = co_await resolved.client->get_system_telemetry(resolved.target.id);
  if (!telemetry) co_return std::unexpected(McpStructuredError::from_backend_err(telemetry.error(), false));
  json value;
  wevi_proto::json_value(value, *telemetry);
  json result{{"host_id", host_id}, {"ok", true}, {"target_id", resolved.target.id}, {"telemetry", std::move(value)}};
  const auto& terminal = resolved.target.capabilities.terminal;
  // "mode", "mode_lease_remaining_ms", "session_state" and "known_paths" (null when the
  // target announces none) as the device rows have them.
  call.engine.enrich_device_session_fields(host_id, terminal ? terminal->known_paths : std::nullopt, result);
  co_return McpToolSuccess{std::move(result), IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_clipboard_get(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  if (auto open = call.engine.require_not_paused(resolved.client->identity.host_id); !open)
    co_return std::unexpected(open.error());
  if (!resolved.target.capabilities.transfer.clipboard_sync) co_return std::unexpected(no_clipboard_sync());
  auto text = co_await resolved.client->get_clipboard(resolved.target.id);
  if (!text) co_return std::unexpected(McpStructuredError::from_backend_err(text.error(), false));
  const bool truncated = text->size() > kClipboardReadLimit;
  if (truncated) {
    // Cut at the start of the character that reaches past the limit.
    std::size_t end = kClipboardReadLimit;
    for (int back = 0; back < 3 && end > 0 && is_utf8_continuation((*text)[end]); ++back) --end;
    text->resize(end);
  }
  co_return McpToolSuccess{json{{"ok", true}, {"text", std::move(*text)}, {"truncated", truncated}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_clipboard_set(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  if (auto gate = call.engine.require_operate_mode(resolved.client->identity.host_id); !gate)
    co_return std::unexpected(gate.error());
  if (!resolved.target.capabilities.transfer.clipboard_sync) co_return std::unexpected(no_clipboard_sync());
  const auto text = required_str(call.args, "text");
  if (!text) co_return std::unexpected(text.error());
  if (text->size() > kClipboardWriteLimit)
    co_return std::unexpected(
        McpStructuredError::new_error("MESSAGE_TOO_LARGE", "clipboard write exceeds 64 KiB limit", false, false));
  auto set = co_await resolved.client->set_clipboard(resolved.target.id, std::string(*text));
  if (!set) co_return std::unexpected(McpStructuredError::from_backend_err(set.error(), true));
  const auto chars = std::count_if(text->begin(), text->end(), [](char c) { return !is_utf8_continuation(c); });
  co_return McpToolSuccess{json{{"chars", chars}, {"ok", true}}, IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
