#pragma once
// This machine's interfaces as the transport needs them, behind one set of
// queries. The interface scanner installs the real queries once at start-up;
// until then (and in tests that pass their own) the defaults answer "no
// binding, no TUN, no local addresses", which leaves dials on the system's
// own routes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::ws {

// An IPv4 address to bind an outgoing socket to, plus the interface index it
// is pinned to with IP_UNICAST_IF.
struct BindChoice {
  Ipv4Bytes addr{};
  std::optional<std::uint32_t> if_index;
  bool operator==(const BindChoice&) const = default;
};

// "(192.168.1.5, Some(3))" or "(192.168.1.5, None)", as diagnostics show it.
std::string format_bind_choice(const BindChoice& b);
std::string format_ipv4(const Ipv4Bytes& ip);

struct InterfaceQueries {
  // A physical interface on the target's private subnet.
  std::function<std::optional<BindChoice>(const Ipv4Bytes&)> physical_lan_bind;
  // A VPN or proxy interface that routes the target.
  std::function<std::optional<BindChoice>(const Ipv4Bytes&)> virtual_nic_bind;
  // The physical egress, only while a TUN interface is active.
  std::function<std::optional<BindChoice>()> physical_egress_if_tun_active;
  // This machine's addresses as "{}:{}" / "[{}]:{}" texts with the given port.
  std::function<std::vector<std::string>(std::uint16_t)> local_lan_ips;

  static InterfaceQueries none();
};

// The installed queries (the defaults until install_interface_queries).
InterfaceQueries interface_queries();
void install_interface_queries(InterfaceQueries q);

// The first 64 bits of each usable IPv6 address of this machine, refreshed
// from `local_lan_ips(0)` when older than 20 s. The mutex is held during a
// refresh, so concurrent callers wait for it instead of scanning too.
class Ipv6PrefixCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  Ipv6PrefixCache(std::function<std::vector<std::string>(std::uint16_t)> local_lan_ips, Now now);
  std::vector<std::uint64_t> prefixes();

 private:
  std::function<std::vector<std::string>(std::uint16_t)> local_lan_ips_;
  Now now_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point refreshed_;
  std::vector<std::uint64_t> list_;
};

// The process-wide cache over the installed queries.
std::vector<std::uint64_t> local_ipv6_lan_prefixes();

}  // namespace wevi_zivara::ws
