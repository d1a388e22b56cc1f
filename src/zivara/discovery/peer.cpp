#include "zivara/discovery/peer.hpp"

#include "proto/json/record.hpp"

namespace wevi_zivara::discovery {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(DiscoveredPeer, "DiscoveredPeer", Positional::No, required("addr", &DiscoveredPeer::addr),
                      required("beacon", &DiscoveredPeer::beacon))

}  // namespace wevi_zivara::discovery
