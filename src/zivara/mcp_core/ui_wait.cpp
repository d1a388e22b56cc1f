// `wevi_wait_ui`: polls the host's accessibility tree until an element the selectors
// describe appears or is gone; and the selectors, options and packets both UI-element
// tools share.
#include "zivara/mcp_core/ui_wait.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/keys.hpp"
#include "zivara/mcp_core/tools.hpp"
#include "zivara/mcp_core/ui_tree.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;
using wevi_proto::wire::WrpInputPacket;

namespace {

constexpr std::int32_t kSemanticTrackingId = 1;
constexpr std::uint16_t kSemanticPressure = 512;
constexpr std::chrono::milliseconds kSemanticMouseHold{25}, kSemanticTapHold{35}, kSemanticTypingTouchHold{30};

std::optional<std::string> lowered_selector(const json& args, std::string_view key) {
  auto t = trimmed_string(args, key);
  if (!t) return std::nullopt;
  return vault_stores::ascii_lower(*t);
}

bool lowered_contains(std::string_view field, const std::string& wanted) {
  return vault_stores::ascii_lower(field).find(wanted) != std::string::npos;
}

json waited_node_json(const wevi_proto::UiNodeSummary& n, wevi_proto::DisplaySize monitor) {
  const auto& b = n.bounds;
  return json{{"bounds", json::array({b.x, b.y, b.width, b.height})},
              {"center", json::array({ui_centre_coordinate(b.x, b.width, monitor.width),
                                      ui_centre_coordinate(b.y, b.height, monitor.height)})},
              {"clickable", n.clickable},
              {"id", n.id},
              {"role", n.role},
              {"title", n.title},
              {"value", n.value}};
}

asio::awaitable<void> ui_wait_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

UiSelectors read_ui_selectors(const json& args) {
  return {lowered_selector(args, "text"), lowered_selector(args, "resource_id"),
          lowered_selector(args, "content_desc")};
}

bool ui_node_matches(const wevi_proto::UiNodeSummary& node, const UiSelectors& s) {
  if (s.text && !lowered_contains(node.title, *s.text) && !lowered_contains(node.value, *s.text)) return false;
  if (s.resource_id && !lowered_contains(node.id, *s.resource_id)) return false;
  if (s.content_desc && !lowered_contains(node.title, *s.content_desc) &&
      !lowered_contains(node.role, *s.content_desc) && !lowered_contains(node.value, *s.content_desc))
    return false;
  return true;
}

const wevi_proto::UiNodeSummary* find_ui_node(std::span<const wevi_proto::UiNodeSummary> nodes,
                                              const UiSelectors& selectors) {
  const auto it = std::ranges::find_if(nodes, [&](const auto& n) { return ui_node_matches(n, selectors); });
  return it == nodes.end() ? nullptr : &*it;
}

UiWaitOptions read_ui_wait_options(const json& args) {
  UiWaitOptions o;
  if (const json* state = arg_member(args, "state"); state && state->is_string())
    o.absent = vault_stores::ascii_lower(state->get_ref<const std::string&>()) == "absent";
  o.timeout_ms = std::clamp<std::uint64_t>(unsigned_arg(args, "timeout_ms").value_or(5000), 200, 30000);
  o.poll_interval_ms = std::clamp<std::uint64_t>(unsigned_arg(args, "poll_interval_ms").value_or(250), 100, 2000);
  return o;
}

std::int32_t semantic_norm_coord(std::uint32_t centre, std::uint32_t monitor_size) {
  const double n = std::round(static_cast<double>(centre) / std::max<std::uint32_t>(monitor_size, 1) * 65535.0);
  return static_cast<std::int32_t>(
      std::clamp<double>(n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool is_semantic_touch_target(wevi_proto::ZivaraNodeKind kind) {
  using K = wevi_proto::ZivaraNodeKind;
  return kind == K::WeviVmInstance || kind == K::AndroidDevice || kind == K::HarmonyOsMobile;
}

WrpInputPacket semantic_contact_packet(bool touch, bool down, std::int32_t x, std::int32_t y) {
  if (!touch) return WrpInputPacket::Pointer{false, static_cast<std::uint8_t>(down ? 1 : 0), x, y};
  const auto at = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max(v, 0)); };
  return WrpInputPacket::Multitouch{
      {{0, down ? kSemanticTrackingId : -1, at(x), at(y), down ? kSemanticPressure : std::uint16_t{0}}}, true};
}

std::string read_semantic_action(const json& args) {
  const json* v = arg_member(args, "action");
  return v && v->is_string() ? ascii_lower_trimmed(v->get_ref<const std::string&>()) : std::string("tap");
}

std::expected<SemanticActPlan, McpStructuredError> plan_semantic_action(std::string_view action, bool touch,
                                                                        const json& args) {
  if (action == "tap" || action == "click")
    return SemanticActPlan{touch ? kSemanticTapHold : kSemanticMouseHold, std::nullopt};
  if (action == "long_press")
    return SemanticActPlan{std::chrono::milliseconds(
                               std::clamp<std::uint64_t>(unsigned_arg(args, "duration_ms").value_or(650), 250, 3000)),
                           std::nullopt};
  if (action == "type") {
    auto text = required_str(args, "input_text");
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->size() > kMaxTypedBytes)
      return std::unexpected(McpStructuredError::new_error("MESSAGE_TOO_LARGE",
                                                           "input_text exceeds maximum allowed length", false, false));
    return SemanticActPlan{touch ? kSemanticTypingTouchHold : kSemanticMouseHold, std::string(*text)};
  }
  return std::unexpected(invalid_argument("unsupported semantic action '" + std::string(action) +
                                          "'; expected tap|click|long_press|type"));
}

asio::awaitable<McpToolResult> run_wait_ui(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  const ClientHandle& client = resolved.client;
  const wevi_proto::ZivaraTargetSummary& target = resolved.target;
  const std::string& host_id = client->identity.host_id;
  if (auto open = call.engine.require_not_paused(host_id); !open) co_return std::unexpected(open.error());
  if (auto gate = ui_tree_gate(target, "screen_capture", {kSemanticHeadlessText, kSemanticNoTreeText}); !gate)
    co_return std::unexpected(gate.error());
  const UiSelectors selectors = read_ui_selectors(call.args);
  if (!selectors.any())
    co_return std::unexpected(
        invalid_argument("wevi_wait_ui requires at least one selector: 'text', 'resource_id', or 'content_desc'"));
  const UiWaitOptions options = read_ui_wait_options(call.args);
  const rt::MonoTime deadline = call.engine.clock().now() + std::chrono::milliseconds(options.timeout_ms);
  const auto elapsed_ms = [&] { return whole_ms(call.engine.clock().now() - call.arrival); };

  // At least one look; the deadline is checked after each, and the sleep is never cut short.
  for (;;) {
    if (auto open = call.engine.require_not_paused(host_id); !open) co_return std::unexpected(open.error());
    auto tree = co_await client->inspect_ui_tree(target.id, kSemanticTreeDepth, kSemanticTreeNodes, false, true);
    if (!tree) co_return std::unexpected(McpStructuredError::from_backend_err(tree.error(), false));
    const wevi_proto::DisplaySize monitor = tree_monitor_size(*tree, target);
    const wevi_proto::UiNodeSummary* found = find_ui_node(tree->nodes, selectors);
    if (found && !options.absent) {
      const SnapshotMeta snapshot = issue_tree_snapshot(call.engine, *client, target, monitor);
      co_return McpToolSuccess{json{{"elapsed_ms", elapsed_ms()},
                                    {"epoch", snapshot.epoch},
                                    {"node", waited_node_json(*found, monitor)},
                                    {"ok", true},
                                    {"root_window", std::move(tree->root_window)},
                                    {"snapshot_token", snapshot.snapshot_token},
                                    {"state", "present"}},
                               IdemDeliveryState::Acked};
    }
    if (!found && options.absent)
      co_return McpToolSuccess{json{{"elapsed_ms", elapsed_ms()},
                                    {"ok", true},
                                    {"root_window", std::move(tree->root_window)},
                                    {"state", "absent"}},
                               IdemDeliveryState::Acked};
    if (call.engine.clock().now() >= deadline)
      co_return std::unexpected(McpStructuredError::new_error(
          "TIMEOUT", "wevi_wait_ui timed out after " + std::to_string(options.timeout_ms) + "ms", true, false));
    co_await ui_wait_sleep(std::chrono::milliseconds(options.poll_interval_ms));
  }
}

}  // namespace wevi_zivara::mcp_core
