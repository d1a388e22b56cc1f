#pragma once
// The program's view of this machine's network interfaces: which addresses
// it has (best first), which interfaces are virtual, whether a TUN/VPN is
// active, which local address to bind towards a LAN or VPN peer, and a
// fingerprint of the local network.
//
// Every call re-reads the interface tables (nothing is cached here) and
// never fails: a failed system call only drops that candidate. Safe on any
// thread. Each operation takes the interface source, the real tables by
// default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/ifaces/os_source.hpp"
#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::ifaces {

using ws::BindChoice;

// One IPv4 address of an interface that is up and not loopback.
struct UnixIpv4IfaceEntry {
  std::string name;  // may be empty
  std::optional<std::uint32_t> if_index;
  Ipv4Bytes ipv4{};
  Ipv4Bytes netmask{};  // 255.255.255.0 when the OS gives none
  bool is_point_to_point = false;
  bool operator==(const UnixIpv4IfaceEntry&) const = default;
};

struct IfaceScan {
  std::vector<UnixIpv4IfaceEntry> entries;  // in discovery order
  bool tun_active = false;
};

// Lower-cased, it starts with one of the VPN, proxy-tunnel, container and
// bridge prefixes ("utun", "tun", "tap", "wg", "tailscale", "docker",
// "veth", "br-", "virbr", ...). Names shorter than two bytes are not virtual.
bool is_virtual_unix_iface_name(std::string_view name);

// Not 0.0.0.0, 127/8, 169.254/16, 224.0.0.0-239.255.255.255 or 198.18/15.
bool is_usable_interface_ipv4(const Ipv4Bytes& ip);

// The interface list (IPv4 entries; 198.18/15 addresses and point-to-point
// "utun"/"tun"/"ppp" interfaces mark a TUN as active), completed by queries
// of 16 well-known names when the list gives no physical-looking entry.
IfaceScan collect_unix_ipv4_ifaces_and_tun_state(const InterfaceSource& os = InterfaceSource::system());

// This machine's addresses as "a.b.c.d:port" and "[v6]:port" texts, best
// first, no duplicates: physical private addresses, then other private
// ones, then VPN and global addresses, bridges last; then the source
// addresses of route look-ups towards two private and two public targets
// (connect only, nothing is sent).
std::vector<std::string> detect_local_lan_ips(std::uint16_t port,
                                              const InterfaceSource& os = InterfaceSource::system());

// A physical interface (physical names preferred) on the private target's
// subnet.
std::optional<BindChoice> find_local_physical_lan_bind_v4(const Ipv4Bytes& target,
                                                          const InterfaceSource& os = InterfaceSource::system());
// The first point-to-point or virtually named interface whose subnet holds
// the private or shared-space (100.64/10) target; a /32 or missing netmask
// on a shared-space address counts as /10.
std::optional<BindChoice> find_local_virtual_nic_bind_v4(const Ipv4Bytes& target,
                                                         const InterfaceSource& os = InterfaceSource::system());
// While a TUN is active: the physical egress interface to pin outgoing
// sockets to.
std::optional<BindChoice> find_primary_physical_egress_v4_if_tun_active(
    const InterfaceSource& os = InterfaceSource::system());

// FNV-1a 64 over the distinct IPs of the texts ("udp://" and ports
// ignored), sorted, each followed by '|'. Texts that do not parse are
// skipped; an empty set gives the offset basis.
std::uint64_t compute_local_nic_fingerprint(const std::vector<std::string>& addrs);

// The real queries for the transport and discovery code.
ws::InterfaceQueries system_interface_queries();
// Installs them process-wide (once, at start-up).
void install_system_interface_queries();

}  // namespace wevi_zivara::ifaces
