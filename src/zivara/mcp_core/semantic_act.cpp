// `wevi_semantic_act`: finds a UI element of the host's accessibility tree once and taps,
// clicks, long-presses or types into it at its centre, in the host's gesture turn.
// Nothing it presses stays down: a press whose release did not go out (abandoned while
// it holds, a failed send) is lifted with the client's release of what it holds.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/tools.hpp"
#include "zivara/mcp_core/ui_tree.hpp"
#include "zivara/mcp_core/ui_wait.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

asio::awaitable<void> semantic_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lifts what the client holds unless the action got to its release.
struct SemanticPressGuard {
  explicit SemanticPressGuard(client::WrpZivaraClient& c) : client(c) {}
  SemanticPressGuard(const SemanticPressGuard&) = delete;
  SemanticPressGuard& operator=(const SemanticPressGuard&) = delete;
  ~SemanticPressGuard() {
    if (pressed) client.release_held_inputs_now();
  }
  client::WrpZivaraClient& client;
  bool pressed = false;
};

// Press, hold, release, then the text. A failure ends the action there and is dirty.
asio::awaitable<std::expected<void, McpStructuredError>> perform_semantic_action(client::WrpZivaraClient& client,
                                                                                 bool touch, std::int32_t x,
                                                                                 std::int32_t y,
                                                                                 const SemanticActPlan& plan) {
  const auto failed = [](std::string text) {
    return std::unexpected(McpStructuredError::from_backend_err(std::move(text), true));
  };
  {
    SemanticPressGuard held{client};
    held.pressed = true;  // a press that failed part-way may still count as held
    if (auto s = client.send_input_now(semantic_contact_packet(touch, true, x, y)); !s) co_return failed(s.error());
    co_await semantic_sleep(plan.hold);
    if (auto s = client.send_input_now(semantic_contact_packet(touch, false, x, y)); !s) co_return failed(s.error());
    held.pressed = false;
  }
  if (plan.text) {
    co_await semantic_sleep(kSemanticTypeGap);
    if (auto s = client.send_text_commit(*plan.text); !s) co_return failed(s.error());
  }
  co_return std::expected<void, McpStructuredError>{};
}

}  // namespace

asio::awaitable<McpToolResult> run_semantic_act(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  const ClientHandle& client = resolved.client;
  const wevi_proto::ZivaraTargetSummary& target = resolved.target;
  const std::string& host_id = client->identity.host_id;
  auto operate = call.engine.require_operate_mode(host_id);
  if (!operate) co_return std::unexpected(operate.error());
  if (auto gate = ui_tree_gate(target, "gui_input", {kSemanticHeadlessText, kSemanticNoTreeText}); !gate)
    co_return std::unexpected(gate.error());
  // The token only guards the epoch and screen the agent saw; its record is not used.
  if (auto token = trimmed_string(call.args, "snapshot_token"))
    if (auto valid = co_await call.engine.validate_or_elastic_renew_snapshot(client, target, *token, operate->epoch);
        !valid)
      co_return std::unexpected(std::move(valid.error()));
  const std::string action = read_semantic_action(call.args);
  const UiSelectors selectors = read_ui_selectors(call.args);
  if (!selectors.any())
    co_return std::unexpected(
        invalid_argument("wevi_semantic_act requires at least one selector: 'text', 'resource_id', or 'content_desc'"));

  auto tree = co_await client->inspect_ui_tree(target.id, kSemanticTreeDepth, kSemanticTreeNodes, false, true);
  if (!tree) co_return std::unexpected(McpStructuredError::from_backend_err(tree.error(), false));
  const wevi_proto::DisplaySize monitor = tree_monitor_size(*tree, target);
  const wevi_proto::UiNodeSummary* node = find_ui_node(tree->nodes, selectors);
  if (!node)
    co_return std::unexpected(
        McpStructuredError::new_error("UI_NODE_NOT_FOUND", "no UI node matched the provided selector", true, false));
  const std::uint32_t cx = ui_centre_coordinate(node->bounds.x, node->bounds.width, monitor.width);
  const std::uint32_t cy = ui_centre_coordinate(node->bounds.y, node->bounds.height, monitor.height);
  const bool touch = is_semantic_touch_target(target.capabilities.node_kind);
  auto plan = plan_semantic_action(action, touch, call.args);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  McpGestureTurn turn = co_await call.engine.gesture_queue().wait_turn(host_id);
  auto acted = co_await perform_semantic_action(*client, touch, semantic_norm_coord(cx, monitor.width),
                                                semantic_norm_coord(cy, monitor.height), *plan);
  turn.release();
  if (!acted) co_return std::unexpected(std::move(acted.error()));
  co_return McpToolSuccess{json{{"action", action},
                                {"center", json::array({cx, cy})},
                                {"node_id", node->id},
                                {"node_title", node->title},
                                {"ok", true}},
                           IdemDeliveryState::Delivered};
}

}  // namespace wevi_zivara::mcp_core
