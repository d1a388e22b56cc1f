// The UI tree and display tools: read-only, they need only that the human has not paused
// agent control.
#include <algorithm>

#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"
#include "zivara/mcp_core/tools.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr std::string_view kHeadlessTree =
    "headless server has no GUI semantic tree; use wevi_exec_command or wevi_term_*";
constexpr std::string_view kNoAccessibilityTree =
    "target does not expose semantic accessibility tree (supports_a11y_tree=false); use wevi_screen_capture or "
    "terminal tools";
constexpr std::string_view kHeadlessDisplays =
    "headless server has no graphical displays; use wevi_exec_command or wevi_term_*";

McpStructuredError ui_unsupported(std::string_view message) {
  return McpStructuredError::new_error("CAPABILITY_UNSUPPORTED", std::string(message), false, false);
}

// A headless server: no graphical display to inspect.
bool is_headless_target(const wevi_proto::ZivaraTargetSummary& target) {
  return target.capabilities.node_kind == wevi_proto::ZivaraNodeKind::LinuxServer || target.resolution.width == 0;
}

// Headless, then the scope, then the host's accessibility support.
std::expected<void, McpStructuredError> ui_tree_gate(const wevi_proto::ZivaraTargetSummary& target,
                                                     std::string_view scope) {
  if (is_headless_target(target)) return std::unexpected(ui_unsupported(kHeadlessTree));
  if (auto granted = check_target_mcp_scope(target, scope); !granted) return granted;
  const auto& mcp = target.capabilities.mcp;
  if (!mcp || !mcp->supports_a11y_tree) return std::unexpected(ui_unsupported(kNoAccessibilityTree));
  return {};
}

// The larger of the reply's and the target's sizes, at least 1 by 1.
wevi_proto::DisplaySize tree_monitor_size(const client::ZivaraUiTree& tree,
                                          const wevi_proto::ZivaraTargetSummary& target) {
  return {std::max({tree.monitor_width, target.resolution.width, 1u}),
          std::max({tree.monitor_height, target.resolution.height, 1u})};
}

// The middle of a node's rectangle (a negative size counts as 0), kept on the monitor.
std::uint32_t centre_coordinate(std::int32_t origin, std::int32_t size, std::uint32_t monitor_size) {
  const std::int64_t c = std::int64_t{origin} + std::int64_t{std::max(size, 0)} / 2;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(c, 0, std::int64_t{monitor_size} - 1));
}

// A snapshot of the tree reply, without an image: its token is accepted by the tools
// that take snapshot tokens.
SnapshotMeta issue_tree_snapshot(McpAdapterEngine& engine, const client::WrpZivaraClient& client,
                                 const wevi_proto::ZivaraTargetSummary& target, wevi_proto::DisplaySize monitor) {
  SnapshotMeta meta;
  meta.snapshot_token = make_snapshot_token(engine.snapshot_seq().fetch_add(1));
  meta.host_id = client.identity.host_id;
  meta.target_id = target.id;
  meta.captured_at = meta.renewed_at = engine.clock().now();
  meta.epoch = engine.effective_triad_and_lease(meta.host_id, false).first.epoch;
  meta.renewed_at_ms = engine.clock().unix_millis();
  meta.snapshot_width = meta.monitor_width = monitor.width;
  meta.snapshot_height = meta.monitor_height = monitor.height;
  meta.crop_rect = {0, 0, monitor.width, monitor.height};
  meta.frame_seq = client.frame_store->latest_seq().value_or(1);
  meta.refresh_rate = std::max<std::uint32_t>(target.refresh_rate, 30);
  engine.snapshots().insert(meta);
  return meta;
}

bool contains_query(std::string_view text, const std::string& query) {
  return vault_stores::ascii_lower(text).find(query) != std::string::npos;
}

json ui_node_json(const wevi_proto::UiNodeSummary& n, wevi_proto::DisplaySize monitor) {
  const auto& b = n.bounds;
  return json{{"bounds", json::array({b.x, b.y, b.width, b.height})},
              {"center", json::array({centre_coordinate(b.x, b.width, monitor.width),
                                      centre_coordinate(b.y, b.height, monitor.height)})},
              {"clickable", n.clickable},
              {"depth", n.depth},
              {"enabled", n.enabled},
              {"focused", n.focused},
              {"id", n.id},
              {"role", n.role},
              {"title", n.title},
              {"value", n.value}};
}

// [[current], [original], [modes]]; null when the host gave none.
json display_modes_json(const std::expected<client::ZivaraDisplayModes, std::string>& modes) {
  if (!modes) return nullptr;
  json list = json::array();
  for (const auto& m : modes->modes) {
    json mode;
    wevi_proto::json_value(mode, m);
    list.push_back(std::move(mode));
  }
  return json::array({json::array({modes->current.width, modes->current.height}),
                      json::array({modes->original.width, modes->original.height}), std::move(list)});
}

json display_entry_json(const wevi_proto::ZivaraTargetSummary& t) {
  return json{{"name", t.name},
              {"node_kind", wevi_proto::json::enum_name(t.capabilities.node_kind)},
              {"refresh_rate", t.refresh_rate},
              {"resolution", json::array({t.resolution.width, t.resolution.height})},
              {"target_id", t.id}};
}

}  // namespace

asio::awaitable<McpToolResult> run_ui_tree(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  const wevi_proto::ZivaraTargetSummary& target = resolved.target;
  if (auto open = call.engine.require_not_paused(resolved.client->identity.host_id); !open)
    co_return std::unexpected(open.error());
  if (auto gate = ui_tree_gate(target, "screen_capture"); !gate) co_return std::unexpected(gate.error());
  const auto max_depth = std::clamp<std::uint64_t>(unsigned_arg(call.args, "max_depth").value_or(8), 1, 12);
  const auto max_nodes = std::clamp<std::uint64_t>(unsigned_arg(call.args, "max_nodes").value_or(128), 8, 256);
  const bool clickable_only = optional_bool_arg(call.args, "clickable_only").value_or(false);
  std::optional<std::string> query;
  if (auto text = trimmed_string(call.args, "query")) query = vault_stores::ascii_lower(*text);

  auto tree = co_await resolved.client->inspect_ui_tree(target.id, static_cast<std::uint8_t>(max_depth),
                                                        static_cast<std::uint16_t>(max_nodes), clickable_only, true);
  if (!tree) co_return std::unexpected(McpStructuredError::from_backend_err(tree.error(), false));
  const wevi_proto::DisplaySize monitor = tree_monitor_size(*tree, target);
  const SnapshotMeta snapshot = issue_tree_snapshot(call.engine, *resolved.client, target, monitor);

  json nodes = json::array();
  for (const auto& n : tree->nodes)
    if (!query || contains_query(n.title, *query) || contains_query(n.value, *query) || contains_query(n.role, *query))
      nodes.push_back(ui_node_json(n, monitor));
  const std::size_t count = nodes.size();
  co_return McpToolSuccess{json{{"count", count},
                                {"epoch", snapshot.epoch},
                                {"monitor_height", monitor.height},
                                {"monitor_width", monitor.width},
                                {"nodes", std::move(nodes)},
                                {"ok", true},
                                {"root_window", std::move(tree->root_window)},
                                {"snapshot_token", snapshot.snapshot_token},
                                {"truncated", tree->truncated}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_capture_displays(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  const ClientHandle& client = resolved.client;
  const wevi_proto::ZivaraTargetSummary& target = resolved.target;
  if (auto open = call.engine.require_not_paused(client->identity.host_id); !open)
    co_return std::unexpected(open.error());
  if (is_headless_target(target)) co_return std::unexpected(ui_unsupported(kHeadlessDisplays));
  if (auto granted = check_target_mcp_scope(target, "screen_capture"); !granted)
    co_return std::unexpected(granted.error());
  const auto max_edge = std::clamp<std::uint64_t>(unsigned_arg(call.args, "max_edge").value_or(640), 320, 2560);
  const bool include_thumbnails = optional_bool_arg(call.args, "include_thumbnails").value_or(false);

  // Display modes the host cannot give are left out, not an error.
  json display_modes = display_modes_json(co_await client->list_display_modes(target.id));
  auto captured = co_await call.engine.capture_and_issue_snapshot(client, target, static_cast<std::uint32_t>(max_edge),
                                                                  std::nullopt);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  auto& [snapshot, png_base64] = *captured;

  json displays = json::array();
  for (const auto& t : client->cached_targets()) displays.push_back(display_entry_json(t));
  json result{{"display_modes", std::move(display_modes)},
              {"displays", std::move(displays)},
              {"epoch", snapshot.epoch},
              {"height", snapshot.snapshot_height},
              {"monitor_height", snapshot.monitor_height},
              {"monitor_size", json::array({snapshot.monitor_width, snapshot.monitor_height})},
              {"monitor_width", snapshot.monitor_width},
              {"ok", true},
              {"snapshot_size", json::array({snapshot.snapshot_width, snapshot.snapshot_height})},
              {"snapshot_token", snapshot.snapshot_token},
              {"width", snapshot.snapshot_width}};
  if (include_thumbnails) {
    result["mime_type"] = "image/png";
    result["image_base64"] = std::move(png_base64);
  }
  co_return McpToolSuccess{std::move(result), IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
