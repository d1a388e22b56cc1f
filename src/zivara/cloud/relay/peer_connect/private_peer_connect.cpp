#include "zivara/cloud/relay/peer_connect/private_peer_connect.hpp"

#include "zivara/cloud/connect/smart_connect.hpp"

namespace wevi_zivara::cloud {

asio::awaitable<RaceResult> lookup_private_peer_and_connect(PrivatePeerLookup lookup, PrivatePeersEnv peers_env,
                                                            SmartConnectEnv connect_env) {
  // Made before it is awaited: g++ 12 destroys by-value arguments of a call inside a co_await twice.
  auto listing = list_private_node_peers(lookup.node_ws_url, lookup.access_key, std::move(peers_env));
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return RaceResult(std::unexpect, std::move(nodes.error()));
  const MeshNodeSummary* found = find_private_peer(*nodes, lookup.wanted);
  if (!found) co_return RaceResult(std::unexpect, std::string(relay_text::kPeerNotInDirectory));

  SmartConnectInputs in;
  in.security_pin = std::move(lookup.security_pin);
  in.controller_device_id = std::move(lookup.controller_device_id);
  in.controller_device_name = std::move(lookup.controller_device_name);
  in.controller_os = "linux";
  in.target = *found;
  in.scope_id = std::move(lookup.scope_id);
  in.env = std::move(connect_env);
  auto race = smart_connect_mesh_node(std::move(in));
  co_return co_await std::move(race);
}

}  // namespace wevi_zivara::cloud
