#pragma once
// The record of the last successful port mapping and the process-wide cell
// that holds it.
//
// The refresh writes the cell; the mesh agent and the cloud code read it
// through `active_portmap_wan_addrs` and `active_portmap_external_ipv4`,
// which take a copy of the profile switch first and then the cell's shared
// lock, never both at once. A snapshot counts for readers only while fewer
// than 2,700 whole seconds have passed since it was made (leases run 3,600 s
// and are renewed every 1,200 s).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/portmap/addr.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::portmap {

inline constexpr std::string_view kMethodNatPmp = "nat-pmp";
inline constexpr std::string_view kMethodPcp = "pcp";
inline constexpr std::string_view kMethodUpnpIgd = "upnp-igd";

inline constexpr std::chrono::seconds kSnapshotFreshness{2700};

struct PortMapSnapshot {
  std::optional<rt::MonoTime> updated_at;  // absent: no mapping
  std::string_view method;                 // one of the kMethod* texts; empty without a mapping
  std::optional<std::uint16_t> tcp_external_port;
  std::optional<std::uint16_t> udp_external_port;
  std::optional<Ipv4> external_ipv4;

  // "a.b.c.d:tcp" then "udp://a.b.c.d:udp" for the ports that are present and
  // not 0; empty unless the external address is present and routable.
  std::vector<std::string> advertised_wan_addrs() const;

  bool operator==(const PortMapSnapshot&) const = default;
};

// Fewer than 2,700 whole seconds since `updated_at` (false when absent).
bool is_fresh(const PortMapSnapshot& s, rt::MonoTime now);

// One cell: a snapshot behind a readers-writer lock that a failed writer
// poisons. Every operation is thread-safe.
class PortMapState {
 public:
  PortMapState();

  // Replaces the snapshot; false (nothing stored) when the lock is poisoned.
  bool store(const PortMapSnapshot& s);
  // Back to the empty snapshot unless the lock is poisoned.
  void reset();
  // A copy; none when the lock is poisoned.
  std::optional<PortMapSnapshot> snapshot() const;

  // What readers see: the snapshot when it is fresh, else none.
  std::optional<PortMapSnapshot> fresh_snapshot(rt::MonoTime now) const;

  rt::SharedGuarded<PortMapSnapshot>& guarded() { return cell_; }

 private:
  rt::SharedGuarded<PortMapSnapshot> cell_;
};

// The process-wide cell, created on first call.
PortMapState& portmap_state();
// The process-wide cell when it has been created, else null.
PortMapState* existing_portmap_state();

// Readers over any cell (null: a cell never created). `enabled` is the
// profile switch, read by the caller before this call.
std::vector<std::string> portmap_wan_addrs(const PortMapState* state, bool enabled, rt::MonoTime now);
std::optional<Ipv4> portmap_external_ipv4(const PortMapState* state, bool enabled, rt::MonoTime now);

// The process-wide readers: the profile switch, the system clock and the
// process-wide cell. They never touch the network.
std::vector<std::string> active_portmap_wan_addrs();
std::optional<Ipv4> active_portmap_external_ipv4();

// Empties the process-wide cell when it exists and is not poisoned (after a
// network change the old mapping no longer describes this machine).
void invalidate_portmap_cache();

}  // namespace wevi_zivara::portmap
