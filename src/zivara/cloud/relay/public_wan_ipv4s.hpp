#pragma once
// This machine's public IPv4 addresses that other parts of the program have
// already learnt, for the connection race: the STUN result, the router's
// external address of the current port mapping and the UDP fast path's last
// discovered address, in that order without repeats; only when none of them
// knows one, the public address the cloud last reported (an exact IPv4 text
// that is routable on the internet). Nothing here waits on the network.
#include <functional>
#include <optional>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara::cloud {

// Where the addresses come from; the process-wide caches by default.
struct KnownWanIpv4Sources {
  std::function<std::optional<asio::ip::address_v4>()> stun;
  std::function<std::optional<asio::ip::address_v4>()> portmap;
  std::function<std::optional<asio::ip::address_v4>()> udp_fast;
  static KnownWanIpv4Sources production();
};

std::vector<asio::ip::address_v4> collect_local_known_public_wan_ipv4s(
    const CloudClient* client, const KnownWanIpv4Sources& sources = KnownWanIpv4Sources::production());

}  // namespace wevi_zivara::cloud
