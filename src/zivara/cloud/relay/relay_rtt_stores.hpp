#pragma once
// The process-wide relay measurements:
// - `RELAY_RTT_TABLE_CACHE`: the official relay nodes of one cloud base,
//   sorted by round trip, nearest first, with the time they were measured;
// - `NEAREST_RELAY_CACHE`: the nearest node a warm-up found for one
//   normalised base, which holds back the next warm-up for 90 s;
// - `NEAREST_RELAY_EMPTY_CACHE`: the last base a warm-up was asked for with
//   no nodes at all.
// Each holds one entry at most, replaced whole, behind a readers-writer lock
// of its own held only for the copy or the swap. A poisoned lock reads as
// empty and drops writes. The network transport reset empties all three.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/relay_cert.hpp"
#include "proto/cloud/relay_session.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::OfficialRelayNodeCert;
using wevi_proto::cloud::RelayNodeRttProbe;

// How old an entry may be and still count: an age below `limit` (a reading
// earlier than the stored time counts as fresh).
bool younger_than(rt::MonoTime stored, rt::MonoTime now, std::chrono::nanoseconds limit);

struct RelayRttTable {
  std::string base;  // as the cloud client holds it; compared byte for byte
  std::vector<RelayNodeRttProbe> probes;
  rt::MonoTime measured_at{};
};

class RelayRttTableCache {
 public:
  // A copy of the list measured for exactly `base` younger than `limit`.
  std::optional<std::vector<RelayNodeRttProbe>> fresh(std::string_view base, std::chrono::nanoseconds limit,
                                                      rt::MonoTime now) const;
  // Replaces the entry, whatever base it held.
  void store(std::string base, std::vector<RelayNodeRttProbe> probes, rt::MonoTime now);
  std::optional<RelayRttTable> entry() const;
  void clear();
  rt::SharedGuarded<std::optional<RelayRttTable>>& guarded() { return entry_; }

 private:
  rt::SharedGuarded<std::optional<RelayRttTable>> entry_{"RELAY_RTT_TABLE_CACHE"};
};

struct NearestRelay {
  std::string base;  // normalised
  OfficialRelayNodeCert node;
  std::uint32_t rtt_ms = 0;
  rt::MonoTime measured_at{};
};

class NearestRelayCache {
 public:
  // True when an entry for this normalised base is younger than `limit`.
  bool fresh(std::string_view base, std::chrono::nanoseconds limit, rt::MonoTime now) const;
  void store(NearestRelay entry);
  std::optional<NearestRelay> entry() const;
  void clear();
  rt::SharedGuarded<std::optional<NearestRelay>>& guarded() { return entry_; }

 private:
  rt::SharedGuarded<std::optional<NearestRelay>> entry_{"NEAREST_RELAY_CACHE"};
};

struct EmptyRelayMarker {
  std::string base;  // normalised
  rt::MonoTime at{};
};

class NearestRelayEmptyCache {
 public:
  void mark(std::string base, rt::MonoTime now);
  std::optional<EmptyRelayMarker> entry() const;
  void clear();

 private:
  rt::SharedGuarded<std::optional<EmptyRelayMarker>> entry_{"NEAREST_RELAY_EMPTY_CACHE"};
};

// The process-wide stores, created empty on first use.
RelayRttTableCache& relay_rtt_table_cache();
NearestRelayCache& nearest_relay_cache();
NearestRelayEmptyCache& nearest_relay_empty_cache();

// Empties the three process-wide stores (the network transport reset).
void clear_relay_measurements();

}  // namespace wevi_zivara::cloud
