// Finding a device by the peer code a user typed (or by its id): among the
// connected controller clients, the hosts that answered a LAN scan, and the
// mesh nodes of a private node. First match wins; no match gives none.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "proto/cloud/mesh_node.hpp"
#include "proto/target/beacon.hpp"

namespace wevi_proto::cloud {

// A client's host matches when `code` is not empty and the host id's peer
// code equals it, or when the host id equals `text` or `code`.
bool client_host_matches(std::string_view host_device_id, std::string_view code, std::string_view text);

// The first connected client, in the registry's own order, whose host
// matches. `host_id_of(client)` gives the device id of the host it is
// connected to, `is_connected(client)` its connected flag; neither is
// changed. The caller holds the registry's lock for the whole lookup.
template <class Registry, class HostIdOf, class IsConnected>
std::optional<typename Registry::mapped_type> find_client_by_peer_code(const Registry& registry, std::string_view code,
                                                                       std::string_view text, HostIdOf host_id_of,
                                                                       IsConnected is_connected) {
  for (const auto& [host_key, client] : registry) {
    if (is_connected(client) && client_host_matches(host_id_of(client), code, text)) return client;
  }
  return std::nullopt;
}

// The first reply whose beacon's host id has the peer code `code` (when
// `code` is not empty) or equals `text`.
std::optional<LanScanReply> find_lan_peer_by_peer_code(std::vector<LanScanReply> peers, std::string_view code,
                                                       std::string_view text);

// The first node whose device id, or that id's peer code, equals `text`.
std::optional<MeshNodeSummary> find_mesh_node_by_peer_code(std::vector<MeshNodeSummary> nodes, std::string_view text);

}  // namespace wevi_proto::cloud
