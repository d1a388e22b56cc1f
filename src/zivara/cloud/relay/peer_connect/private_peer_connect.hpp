#pragma once
// The step of the connect by peer code that looks the wanted device up in a
// private node's directory and runs smart connect to it.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "zivara/cloud/connect/race.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"

namespace wevi_zivara::cloud {

struct PrivatePeerLookup {
  std::string node_ws_url;
  std::optional<std::string> access_key;
  std::string wanted;  // a 9-digit peer code or a device id
  std::string scope_id;
  std::string controller_device_id;
  std::string controller_device_name;
  std::optional<std::string> security_pin;
};

// The directory listed (which fills the private peers cache), the first
// matching node (find_private_peer) handed to smart_connect_mesh_node with
// the controller OS "linux", the scope id and no cloud session, self-hosted
// relay or preferred relay node. Errors: the listing's, or
// relay_text::kPeerNotInDirectory; then the race's result. Holds no lock
// across a wait, so it may be dropped at any point.
asio::awaitable<RaceResult> lookup_private_peer_and_connect(
    PrivatePeerLookup lookup, PrivatePeersEnv peers_env = PrivatePeersEnv::process(),
    SmartConnectEnv connect_env = SmartConnectEnv::production());

}  // namespace wevi_zivara::cloud
