#pragma once
// This controller's known public IPv4 addresses, for the race's locality
// test: the address a STUN server last saw (fresh and routable) and the one
// the cloud last reported, at once from their caches, without duplicates.
#include <vector>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {

std::vector<ws::Ipv4Bytes> known_public_wan_ipv4s(const CloudClient* cloud);

}  // namespace wevi_zivara::cloud
