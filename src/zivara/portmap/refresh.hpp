#pragma once
// One refresh of the router port mapping: NAT-PMP, then PCP, on the first two
// gateway candidates, then UPnP IGD. Blocking: each wait is bounded by a
// socket time-out (90 ms for NAT-PMP and PCP, so at most five receives per
// candidate), and it runs only on the blocking pool, one at a time per
// mapper. Nothing is logged and nothing is ever deleted at the router.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zivara/portmap/mapping.hpp"
#include "zivara/portmap/snapshot.hpp"
#include "zivara/portmap/upnp.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::portmap {

inline constexpr std::size_t kGatewaysTried = 2;

// What a refresh reads and talks to. `system()` gives the production values;
// tests replace fields to use their own namespaces, ports, clock and cell.
struct PortMapEnv {
  std::function<bool()> enabled;                                     // the profile switch
  std::function<std::vector<std::string>(std::uint16_t)> local_ips;  // this machine's addresses, best first
  std::string route_table = "/proc/net/route";
  std::uint16_t pmp_server_port = kNatPmpServerPort;
  // Send and receive time-out of the NAT-PMP and PCP exchanges.
  std::chrono::milliseconds router_timeout = kNatPmpSocketTimeout;
  // UPnP IGD with the local address and port (try_upnp_igd by default).
  std::function<std::optional<RouterMapping>(const Ipv4&, std::uint16_t)> upnp;
  const rt::Clock* clock = &rt::system_clock();
  PortMapState* state = nullptr;  // null: the process-wide cell

  static PortMapEnv system();
};

struct MethodMapping {
  std::string_view method;  // one of the kMethod* texts
  RouterMapping mapping;
  bool operator==(const MethodMapping&) const = default;
};

// Steps 4 and 5 of a refresh: NAT-PMP and PCP on the first two candidates
// (a candidate whose socket cannot be bound still counts), then UPnP.
std::optional<MethodMapping> map_through_router(const Ipv4& local, const std::vector<Ipv4>& candidates,
                                                std::uint16_t port, const PortMapEnv& env);

// With port 0 or the switch off: empties the cell (when it exists and is not
// poisoned) and gives none. Without a private local IPv4 address: none,
// contacting nothing. On success the snapshot is stored (unless the lock is
// poisoned) and returned; on failure the previous snapshot stays.
std::optional<PortMapSnapshot> refresh_router_port_mapping_blocking(std::uint16_t port, const PortMapEnv& env);
std::optional<PortMapSnapshot> refresh_router_port_mapping_blocking(std::uint16_t port);

}  // namespace wevi_zivara::portmap
