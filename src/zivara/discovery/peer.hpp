#pragma once
// One host found by a LAN scan, as the UI receives it.
#include <string>

#include "proto/json/decl.hpp"
#include "proto/target/beacon.hpp"

namespace wevi_zivara::discovery {

// JSON: {"addr": ..., "beacon": {...}}. `addr` is the address the beacon
// came from (its port is the discovery port; the session port is the
// beacon's `wrp_port`).
struct DiscoveredPeer {
  std::string addr;
  wevi_proto::LanDiscoveryBeacon beacon;
  friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};
WEVI_JSON_RECORD(DiscoveredPeer);

}  // namespace wevi_zivara::discovery
