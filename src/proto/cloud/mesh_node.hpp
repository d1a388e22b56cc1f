// One device of the mesh directory, as the cloud lists it (and as the
// program caches it in "mesh_peers_cache.json", a JSON array of these).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/target/kinds.hpp"
#include "proto/target/summary.hpp"

namespace wevi_proto::cloud {

// JSON: keys in member order; `apk_flavor` and `public_key_hex` left out
// when absent (missing or null reads as absent; a present empty key stays
// present), every other key always written, empty lists as []. Required on
// reading: device_id, user_id, display_name, os_platform, node_kind, online,
// wrp_port, requires_pin, last_seen_ms. Values are carried, not interpreted.
struct MeshNodeSummary {
  std::string device_id;
  std::string user_id;  // the account, or a private node's scope id
  std::string display_name;
  std::string os_platform;
  ZivaraNodeKind node_kind = ZivaraNodeKind::WeviVmInstance;
  std::optional<AndroidApkFlavor> apk_flavor;
  std::optional<std::string> public_key_hex;
  bool online = false;
  std::uint16_t wrp_port = 0;
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  bool requires_pin = false;
  std::vector<ZivaraTargetSummary> targets;
  std::uint64_t last_seen_ms = 0;
  friend bool operator==(const MeshNodeSummary&, const MeshNodeSummary&) = default;
};
WEVI_JSON_RECORD(MeshNodeSummary);

// The indented forms (two blanks per level, keys in member order, each
// record of a list on its own lines); the compact form is json::write_text.
std::string write_mesh_node_pretty(const MeshNodeSummary& node);
std::string write_mesh_nodes_pretty(const std::vector<MeshNodeSummary>& nodes);

}  // namespace wevi_proto::cloud
