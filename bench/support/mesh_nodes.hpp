#pragma once
// A mesh directory as the cloud lists it, for the benchmarks that read one: `count`
// nodes with ids, names, keys and one LAN and one WAN address each.
#include <cstdint>
#include <string>
#include <vector>

#include "proto/cloud/mesh_node.hpp"

namespace wevi_bench {

inline std::vector<wevi_proto::cloud::MeshNodeSummary> synthetic_mesh_nodes(int count) {
  std::vector<wevi_proto::cloud::MeshNodeSummary> nodes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& n = nodes[static_cast<std::size_t>(i)];
    n.device_id = "node-" + std::to_string(i);
    n.user_id = "user-1";
    n.display_name = "Node " + std::to_string(i);
    n.os_platform = "linux";
    n.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
    n.public_key_hex = std::string(64, 'c');
    n.online = i % 2 == 0;
    n.wrp_port = static_cast<std::uint16_t>(47000 + i);
    n.lan_addrs = {"192.168.1." + std::to_string(i % 250 + 1) + ":47001"};
    n.wan_addrs = {"203.0.113." + std::to_string(i % 250 + 1) + ":47001"};
    n.requires_pin = i % 3 == 0;
    n.last_seen_ms = 1700000000000ull + static_cast<std::uint64_t>(i);
  }
  return nodes;
}

}  // namespace wevi_bench
