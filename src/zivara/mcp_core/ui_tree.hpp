#pragma once
// The steps every tool on a host's accessibility tree takes (ui_tools.cpp): the gate,
// the monitor-size rule, node centres and the imageless snapshot of a tree reply.
// Within this module only.
#include <cstdint>
#include <expected>
#include <string_view>

#include "proto/target/display_size.hpp"
#include "proto/target/summary.hpp"
#include "zivara/client/remote_ops.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::mcp_core {

class McpAdapterEngine;

// A headless server: no graphical display to inspect.
bool is_headless_target(const wevi_proto::ZivaraTargetSummary& target);

// What a tool answers a headless target and one without an accessibility tree; each
// tool has its own texts.
struct UiTreeRefusalTexts {
  std::string_view headless;
  std::string_view no_tree;
};
// Headless, then the scope, then the host's accessibility support.
std::expected<void, McpStructuredError> ui_tree_gate(const wevi_proto::ZivaraTargetSummary& target,
                                                     std::string_view scope, UiTreeRefusalTexts texts);

// The larger of the reply's and the target's sizes, at least 1 by 1.
wevi_proto::DisplaySize tree_monitor_size(const client::ZivaraUiTree& tree,
                                          const wevi_proto::ZivaraTargetSummary& target);

// The middle of a node's rectangle on one axis (a negative size counts as 0), kept on
// the monitor.
std::uint32_t ui_centre_coordinate(std::int32_t origin, std::int32_t size, std::uint32_t monitor_size);

// A snapshot of a tree reply without an image, in the engine's store: its token is
// accepted by the tools that take snapshot tokens.
SnapshotMeta issue_tree_snapshot(McpAdapterEngine& engine, const client::WrpZivaraClient& client,
                                 const wevi_proto::ZivaraTargetSummary& target, wevi_proto::DisplaySize monitor);

}  // namespace wevi_zivara::mcp_core
