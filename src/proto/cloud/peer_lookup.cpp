#include "proto/cloud/peer_lookup.hpp"

#include <algorithm>

#include "proto/cloud/private_node.hpp"

namespace wevi_proto::cloud {

namespace {

template <class T, class Match>
std::optional<T> take_first(std::vector<T>& items, Match match) {
  const auto it = std::find_if(items.begin(), items.end(), match);
  if (it == items.end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

bool client_host_matches(std::string_view host_device_id, std::string_view code, std::string_view text) {
  if (!code.empty() && derive_peer_code(host_device_id) == code) return true;
  return host_device_id == text || host_device_id == code;
}

std::optional<LanScanReply> find_lan_peer_by_peer_code(std::vector<LanScanReply> peers, std::string_view code,
                                                       std::string_view text) {
  return take_first(peers, [&](const LanScanReply& p) {
    return (!code.empty() && derive_peer_code(p.beacon.host_id) == code) || p.beacon.host_id == text;
  });
}

std::optional<MeshNodeSummary> find_mesh_node_by_peer_code(std::vector<MeshNodeSummary> nodes, std::string_view text) {
  return take_first(
      nodes, [&](const MeshNodeSummary& n) { return derive_peer_code(n.device_id) == text || n.device_id == text; });
}

}  // namespace wevi_proto::cloud
