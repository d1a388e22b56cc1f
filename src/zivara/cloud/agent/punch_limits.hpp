#pragma once
// The two small rules on either side of a hole-punch exchange over the
// signaling channel.
//
// Controller side: the punch-hole cooldown. Before asking the cloud to
// arrange a punch towards a device, the controller asks the cooldown; within
// 8 s of the last request to the same device from the same network it gets
// that request's answer (possibly still empty) instead of asking again.
//
// Host side: the cleaning of the controller's candidates before the host
// punches towards them: at most four usable addresses, no privileged ports,
// no unroutable or documentation ranges, and loopback or private addresses
// only where they can make sense.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/ifaces/os_source.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

struct PunchHoleAttempt {
  rt::MonoTime attempted_at{};            // when the last request was let through
  std::uint64_t network_fingerprint = 0;  // the controller's own addresses then
  std::vector<std::string> host_addrs;    // the host's answer; empty until recorded
};

// Entries by trimmed target device id, behind one mutex held only for the
// lookup and update (the request itself is sent outside it). A poisoned
// lock turns the limiter off: every acquire says "ask", records are dropped.
class PunchHoleCooldown {
 public:
  static constexpr auto kWindow = std::chrono::seconds(8);
  static constexpr std::size_t kPruneAt = 128;  // then entries 60 s or older go
  static constexpr auto kPruneAge = std::chrono::seconds(60);

  // An answer to reuse (an empty list for a blank target, or while the last
  // request in the window is unanswered), or none: ask now. Saying "ask"
  // records this attempt with an empty answer, replacing the older entry. A
  // reuse needs the same fingerprint and an attempt under 8 s before `now`
  // (or after it); it does not extend the window.
  std::optional<std::vector<std::string>> try_acquire(std::string_view target_device_id,
                                                      std::uint64_t network_fingerprint, rt::MonoTime now);
  // Fills in the answer of the entry for this target when its fingerprint is
  // the given one; creates no entry.
  void record_response(std::string_view target_device_id, std::uint64_t network_fingerprint,
                       const std::vector<std::string>& host_addrs);
  // Forgets every entry (the network transport reset).
  void clear();
  std::size_t size() const;

  rt::Guarded<std::map<std::string, PunchHoleAttempt, std::less<>>>& guarded() { return map_; }

 private:
  rt::Guarded<std::map<std::string, PunchHoleAttempt, std::less<>>> map_{"PUNCH_HOLE_COOLDOWN"};
};

// The process-wide cooldown, created empty on first use.
PunchHoleCooldown& punch_hole_cooldown();

std::optional<std::vector<std::string>> try_acquire_punch_hole_slot(std::string_view target_device_id,
                                                                    std::uint64_t network_fingerprint,
                                                                    rt::MonoTime now);
void record_punch_hole_response(std::string_view target_device_id, std::uint64_t network_fingerprint,
                                const std::vector<std::string>& host_addrs);

inline constexpr std::size_t kMaxPunchCandidates = 4;

// The controller's candidates ("ip:port", "[ip6]:port", each optionally
// "udp://"-prefixed, exact lower case) cleaned, in order: at most four
// distinct canonical texts. Dropped: unparsable texts, ports below 1024,
// unspecified, broadcast, multicast and link-local addresses, IPv4
// documentation ranges. Loopback and IPv6 unique-local addresses are kept
// only under a loopback cloud; private IPv4 addresses under a loopback cloud
// or when they share a /24 with one of this machine's IPv4 LAN addresses
// (read from `os` on every call). An IPv4-mapped IPv6 address is judged as
// the IPv4 address it reaches.
std::vector<std::string> sanitize_punch_hole_candidates(
    const std::vector<std::string>& candidates, bool loopback_cloud,
    const ifaces::InterfaceSource& os = ifaces::InterfaceSource::system());

}  // namespace wevi_zivara::cloud
