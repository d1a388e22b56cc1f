#pragma once
// The official relay certificate cache: the latest verified list of the
// cloud's relay nodes for one cloud base address, with the authority key it
// was checked against. Controllers reuse the list instead of asking the
// cloud again; the host's relay-open admission matches relay URLs against it.
//
// Only certificates that verify under the authority key already trusted
// enter the cache (the pinned key, else the key the cache holds). A key
// named by a listing becomes trusted only when none is held yet, and never
// replaces a held one, so a forged listing cannot swap the key its
// certificates are checked against. With no key known at all, certificates
// are kept as received: nothing could check them, and a cached list only
// narrows what the admission lets through.
//
// One entry at most, behind one readers-writer lock held only for the copy or
// the swap (never across a wait, never with another lock). A poisoned lock
// reads as an empty cache and drops writes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/relay_cert.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::OfficialRelayNodeCert;

struct OfficialRelayCertEntry {
  std::string base;                          // normalised
  std::optional<std::string> authority_key;  // trimmed, lower-case hex as the writer gave it
  std::vector<OfficialRelayNodeCert> certs;  // never empty, in the order given
  rt::MonoTime stored_at{};
};

class OfficialRelayCertCache {
 public:
  // Replaces the whole entry with (base, key, certs, now). An empty list
  // changes nothing. A missing or blank key keeps the replaced entry's key,
  // whatever base that entry was for. Certificates are not checked here.
  void store(std::string_view base, std::optional<std::string_view> key, std::vector<OfficialRelayNodeCert> certs,
             rt::MonoTime now);
  // A copy of the list when it was stored for this base less than `max_age`
  // before `now` (a clock that went backwards counts as age zero).
  std::optional<std::vector<OfficialRelayNodeCert>> read(std::string_view base, std::chrono::nanoseconds max_age,
                                                         rt::MonoTime now) const;
  // The entry's key when the entry was stored for this base.
  std::optional<std::string> key_for_base(std::string_view base) const;
  // The entry's key, whatever base it was stored for, however old.
  std::optional<std::string> any_key() const;
  // Forgets the entry (the network transport reset).
  void clear();

  // The lock itself, so that tests can poison it.
  rt::SharedGuarded<std::optional<OfficialRelayCertEntry>>& guarded() { return entry_; }

 private:
  rt::SharedGuarded<std::optional<OfficialRelayCertEntry>> entry_{"CACHED_OFFICIAL_RELAY_CERTS"};
};

// The process-wide cache, created empty on first use.
OfficialRelayCertCache& official_relay_cert_cache();

// Where the pinned cloud authority key lives: the process-wide key of the
// cloud client by default; tests hand in their own.
struct AuthorityKeyPin {
  std::function<std::optional<std::string>()> pinned;
  std::function<void(std::string_view)> pin;  // ignores anything but 64 hex digits
  static AuthorityKeyPin process();
};

// The key certificates are checked against: the pinned cloud authority key,
// else the key held by `cache`; none when neither exists.
std::optional<std::string> trusted_relay_authority_key(
    const OfficialRelayCertCache& cache = official_relay_cert_cache(),
    const AuthorityKeyPin& pin = AuthorityKeyPin::process());

// Stores certificates from the cloud (a listing with its key, or the relay
// nodes announced at registration without one). When no key is trusted yet,
// a listing's key is the one its certificates are checked against, and it is
// pinned as the cloud authority key when it is 64 hex digits. Only the
// certificates that verify under the trusted key at the wall-clock time are
// kept (all of them when no key is known at all, which only happens without
// a listing key), and a non-empty result replaces the entry. Never fails and
// reports nothing; gives the certificates kept, in list order.
std::vector<OfficialRelayNodeCert> cache_official_relay_certs(
    std::string_view base, std::optional<std::string_view> listed_key, std::vector<OfficialRelayNodeCert> certs,
    OfficialRelayCertCache& cache = official_relay_cert_cache(),
    const AuthorityKeyPin& pin = AuthorityKeyPin::process(), const rt::Clock& clock = rt::system_clock());

// The cached list for this base when younger than `max_age` (300 s for the
// controller, 600 s for the relay-open admission); the certificates' own
// windows are not checked again here.
std::optional<std::vector<OfficialRelayNodeCert>> cached_official_relay_certs(
    std::string_view base, std::chrono::nanoseconds max_age,
    const OfficialRelayCertCache& cache = official_relay_cert_cache(), const rt::Clock& clock = rt::system_clock());

}  // namespace wevi_zivara::cloud
