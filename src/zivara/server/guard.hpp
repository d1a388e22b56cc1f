#pragma once
// `AuthBruteForceGuard`: counts failed PIN and access-code proofs against one
// host, per source (a /24 or /48 network, the loopback address, or the
// controller key of a relayed session) and host-wide, and locks further
// attempts for 60 s from the 5th failure, 900 s from the 10th and 3600 s from
// the 20th. A counter starts over after 900 s without failures, counted from
// the end of its last lock. The host-wide counter counts failing sources (each
// once until it starts over), so one peer locks only its own source and the
// whole host is locked when failures come from many sources.
//
// `reserve_attempt` is the lock check and the count in one step: a session
// reserves before it verifies a proof and confirms or releases afterwards,
// so parallel sessions from one source get no more proofs checked than the
// count allows. One guard per host id per process (`for_host_id`).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "zivara/rt/clock.hpp"
#include "zivara/server/backend.hpp"

namespace wevi_zivara::server {

// The source of an attempt: the peer address when there is one, else the
// controller key.
std::string bucket_key(const std::optional<asio::ip::address>& peer, std::optional<std::string_view> controller_key);

struct LockoutStatus {
  bool locked = false;
  std::uint64_t remaining_secs = 0;
};

// A lock in force, for the host's person: where the wrong PINs came from
// (the latest address of that source; empty for a relayed controller and
// for the host-wide lock), how many, and how long it still runs.
struct ActiveLock {
  std::string source;
  bool host_wide = false;
  std::uint32_t failures = 0;  // wrong PINs from the source; failing sources for the host-wide lock
  std::chrono::milliseconds remaining{0};
  friend bool operator==(const ActiveLock&, const ActiveLock&) = default;
};

struct FailureRecord {
  std::uint32_t failures = 0;
  bool locked = false;
  std::uint64_t remaining_secs = 0;
};

class AuthBruteForceGuard {
 public:
  explicit AuthBruteForceGuard(const rt::Clock& clock = rt::system_clock()) : clock_(&clock) {}

  static std::shared_ptr<AuthBruteForceGuard> for_host_id(std::string_view host_id);
  static std::shared_ptr<AuthBruteForceGuard> for_backend(ZivaraHostBackend& backend);

  LockoutStatus check_pin_lockout_remaining_secs(const std::optional<asio::ip::address>& peer,
                                                 std::optional<std::string_view> controller_key);
  FailureRecord record_pin_failure(const std::optional<asio::ip::address>& peer,
                                   std::optional<std::string_view> controller_key);
  void clear_bucket(const std::optional<asio::ip::address>& peer, std::optional<std::string_view> controller_key);
  void reset_all();
  // The locks in force now, the host-wide one first, then the longest.
  std::vector<ActiveLock> active_locks() const;

  // One proof attempt: refused (with the lock) when the source or host is
  // locked, or when the attempts already in flight would reach the next lock
  // if they all failed. A granted attempt must be ended with `confirm_failure`
  // or `release`.
  struct Reservation {
    bool granted = false;
    LockoutStatus lock;
    std::string key;
    std::string source;             // the peer address as text, empty without one
    bool counts_host_wide = false;  // the source's first attempt of the host-wide window
  };
  Reservation reserve_attempt(const std::optional<asio::ip::address>& peer,
                              std::optional<std::string_view> controller_key);
  FailureRecord confirm_failure(const Reservation& r);
  void release(const Reservation& r);

  // Tests move time with this instead of the constructor's clock.
  void set_clock(const rt::Clock& clock);

 private:
  struct Bucket {
    std::uint32_t failures = 0;
    rt::MonoTime last_failure{};
    std::optional<rt::MonoTime> locked_until;
    std::uint32_t in_flight = 0;
    std::uint64_t counted_in_window = 0;  // the host-wide window this source was counted in
    std::string source;                   // the address of its latest failure
  };
  struct Counter {
    std::uint32_t failures = 0;
    std::optional<rt::MonoTime> last_failure;
    std::optional<rt::MonoTime> locked_until;
    std::uint32_t in_flight = 0;
    std::uint64_t window = 1;  // starts over with the counter
  };
  void refresh_global(rt::MonoTime now);
  LockoutStatus check_locked(const std::string& key, rt::MonoTime now) const;
  FailureRecord record_locked(const std::string& key, const std::string& source, rt::MonoTime now);
  rt::MonoTime now() const;
  void release_locked(const Reservation& r);

  mutable std::mutex mutex_;
  const rt::Clock* clock_;
  Counter global_;
  std::map<std::string, Bucket> buckets_;
};

// Lock length for a failure count: none below 5, then 60, 900, 3600 s.
std::optional<std::chrono::seconds> lock_duration_for(std::uint32_t failures);

}  // namespace wevi_zivara::server
