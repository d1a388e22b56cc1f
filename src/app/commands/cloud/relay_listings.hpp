// The relay listings of the UI: the cloud's official relay nodes
// (`list_official_relay_nodes`) and the devices of the configured private
// cloud (`list_private_cloud_peers`).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"
#include "zivara/cloud/relay/relay_measure_env.hpp"

namespace wevi_zivara_app_lib::commands {

// Where the listings and the warm-up keep what they learn; the process's own
// by default.
struct RelayListingsEnv {
  wevi_zivara::cloud::RelayMeasureEnv measure;
  wevi_zivara::cloud::PrivatePeersEnv private_peers = wevi_zivara::cloud::PrivatePeersEnv::process();
};

// Signed out (no base or no token) or a poisoned account lock: none, and no
// request. Otherwise the account's cloud lists its nodes with the account's
// token (resilient sender); the certificates that verify under the trusted
// authority key are answered in the reply's order, and the nearest-relay
// warm-up over them starts as a task of the calling runtime, for the base as
// stored. The answer never waits for it; a reply's key never replaces one
// already held.
asio::awaitable<std::expected<std::vector<wevi_proto::cloud::OfficialRelayNodeCert>, std::string>>
list_official_relay_nodes(const ZivaraAppState& state, const RelayListingsEnv& env);

// The private cloud held in the state, else the one in
// "standby_self_hosted.json"; none configured: none, and no request.
// Otherwise its directory with its access key (checked first; 5 s), which
// also fills the private peers cache.
asio::awaitable<std::expected<std::vector<wevi_proto::cloud::MeshNodeSummary>, std::string>> list_private_cloud_peers(
    ZivaraAppState& state, const RelayListingsEnv& env);

}  // namespace wevi_zivara_app_lib::commands
