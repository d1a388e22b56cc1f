#include "zivara/cloud/relay/public_wan_ipv4s.hpp"

#include <algorithm>

#include "zivara/portmap/addr.hpp"
#include "zivara/portmap/snapshot.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {

KnownWanIpv4Sources KnownWanIpv4Sources::production() {
  return {[] { return preflight::process_preflight().cached_stun_public_ipv4(); },
          []() -> std::optional<asio::ip::address_v4> {
            auto ip = portmap::active_portmap_external_ipv4();
            if (!ip) return std::nullopt;
            return asio::ip::address_v4(*ip);
          },
          [] { return udp_fast::cached_host_wan_ipv4(); }};
}

std::vector<asio::ip::address_v4> collect_local_known_public_wan_ipv4s(const CloudClient* client,
                                                                       const KnownWanIpv4Sources& sources) {
  std::vector<asio::ip::address_v4> out;
  for (const auto* source : {&sources.stun, &sources.portmap, &sources.udp_fast}) {
    auto ip = (*source) ? (*source)() : std::nullopt;
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  if (out.empty() && client) {
    auto seen = client->cached_whoami_nonblocking();
    auto ip = seen ? ws::parse_ipv4(*seen) : std::nullopt;
    if (ip && portmap::is_routable_wan_ipv4(*ip)) out.push_back(asio::ip::address_v4(*ip));
  }
  return out;
}

}  // namespace wevi_zivara::cloud
