#pragma once
// Where the router probably is: the private default-route gateways of the
// route table, then a.b.c.1 and a.b.c.254 of each private local address.
#include <string>
#include <string_view>
#include <vector>

#include "zivara/portmap/addr.hpp"

namespace wevi_zivara::portmap {

// The gateways of the default routes in a "/proc/net/route" text that are
// private addresses, in table order. Lines with fewer than three columns,
// other destinations and unreadable gateway columns are skipped.
std::vector<Ipv4> route_table_gateways(std::string_view table);

struct GatewayPlan {
  std::optional<Ipv4> local;     // the first private local address
  std::vector<Ipv4> candidates;  // no duplicates, in trying order
};

// `table` is the route table text (empty when unreadable); `local_ips` the
// machine's addresses as "{}:{}" texts, best first.
GatewayPlan plan_gateways(std::string_view table, const std::vector<std::string>& local_ips);

// The whole file, or empty when it cannot be read.
std::string read_route_table(const std::string& path);

}  // namespace wevi_zivara::portmap
