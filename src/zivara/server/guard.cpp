/*
 * Decides whether a proof may be tried, and counts the ones that fail. `reserve_attempt` takes a
 * place in flight, which `confirm_failure` turns into a counted failure and `release` gives back.
 * Buckets hold the state of single sources and `global_` that of the host; a window number links
 * them, showing whether a source has already been counted host-wide. One mutex guards all of this,
 * and the private helpers that touch the counters expect their caller to hold it.
 */
#include "zivara/server/guard.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/server/limits.hpp"

namespace wevi_zivara::server {

namespace {

constexpr std::chrono::seconds kQuietPeriod{900};
constexpr std::chrono::seconds kPruneAge{3600};
constexpr std::size_t kPruneAbove = 1024;
constexpr std::size_t kMaxGuards = 256;
constexpr std::uint32_t kFirstLockAt = 5;

// Whole seconds, rounded down but at least 1, so a lock in force never reports zero: 59.9 s left
// gives 59, and 0.4 s gives 1.
std::uint64_t remaining_secs(rt::MonoTime until, rt::MonoTime now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s, 1));
}

std::chrono::milliseconds remaining_ms(rt::MonoTime until, rt::MonoTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
}

bool lock_active(const std::optional<rt::MonoTime>& until, rt::MonoTime now) { return until && *until > now; }

// A counter starts over once 900 s have passed since its last failure or, when
// it was locked, since that lock ended. True when it started over.
template <class C>
bool apply_quiet_period(C& c, std::optional<rt::MonoTime> last, rt::MonoTime now) {
  if (!last) return false;
  rt::MonoTime quiet_from = *last;
  // A fifth failure at 0 s locks until 60 s, so the counter starts over at 960 s, not at 900 s.
  if (c.locked_until && *c.locked_until > quiet_from) quiet_from = *c.locked_until;
  if (now - quiet_from < kQuietPeriod) return false;
  c.failures = 0;
  c.locked_until.reset();
  return true;
}

template <class C>
void count_failure(C& c, rt::MonoTime now) {
  // Stops at the maximum, since wrapping to zero would lift the lock. From the fifth failure on,
  // every further one sets the lock anew from `now`.
  if (c.failures != UINT32_MAX) ++c.failures;
  if (auto d = lock_duration_for(c.failures)) c.locked_until = now + *d;
}

// Attempts in flight must not be able to pass a locking count unseen.
template <class C>
bool room_for_attempt(const C& c) {
  // With 2 failures and 1 attempt in flight, one more makes 4 and is let in; with 3 failures it
  // makes 5 and is refused. With nothing in flight there is always room, so once a lock has run
  // out, attempts can go on one at a time even at a count of 5 or more.
  return c.in_flight == 0 || c.failures + c.in_flight + 1 < kFirstLockAt;
}

// An address as a person reads it: IPv4 without its IPv6 mapping.
std::string source_text(const std::optional<asio::ip::address>& peer) {
  return peer ? unmapped(*peer).to_string() : std::string{};
}

}  // namespace

std::optional<std::chrono::seconds> lock_duration_for(std::uint32_t failures) {
  // Tested from the highest step down, as 20 failures would also satisfy the lower ones.
  if (failures >= 20) return std::chrono::seconds(3600);
  if (failures >= 10) return std::chrono::seconds(900);
  if (failures >= kFirstLockAt) return std::chrono::seconds(60);
  return std::nullopt;
}

// The prefixes keep the kinds of source apart in one map. A peer address takes precedence over the
// controller key, and attempts with neither share a single bucket.
std::string bucket_key(const std::optional<asio::ip::address>& peer, std::optional<std::string_view> controller_key) {
  if (peer) {
    const asio::ip::address a = unmapped(*peer);
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      if (b[0] == 127) return "lo:" + a.to_string();
      return fmt::format("v4:{}.{}.{}", b[0], b[1], b[2]);
    }
    auto v6 = a.to_v6();
    if (v6.is_loopback()) return "lo:::1";
    auto b = v6.to_bytes();
    // Three 16-bit groups are the first 48 bits of the address.
    return fmt::format("v6:{:x}:{:x}:{:x}", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5]);
  }
  if (controller_key) {
    auto k = wevi_proto::unicode::trim_white_space(*controller_key);
    if (!k.empty()) {
      // Only the first 16 characters count, in lower case, so spellings that differ in case share
      // one bucket.
      std::string key(k.substr(0, 16));
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return "relay_pk:" + key;
    }
  }
  return "relay:anonymous";
}

std::shared_ptr<AuthBruteForceGuard> AuthBruteForceGuard::for_host_id(std::string_view host_id) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<AuthBruteForceGuard>, std::less<>> table;
  std::string id(wevi_proto::unicode::trim_white_space(host_id));
  std::lock_guard lock(table_mutex);
  if (auto it = table.find(id); it != table.end()) return it->second;
  // Bounds the table. Holders of a guard removed here keep it alive through their shared pointer.
  if (table.size() > kMaxGuards) table.clear();
  auto guard = std::make_shared<AuthBruteForceGuard>();
  table.emplace(std::move(id), guard);
  return guard;
}

std::shared_ptr<AuthBruteForceGuard> AuthBruteForceGuard::for_backend(ZivaraHostBackend& backend) {
  return for_host_id(backend.host_identity().host_id);
}

void AuthBruteForceGuard::set_clock(const rt::Clock& clock) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the clock must outlive its use by this guard.
  clock_ = &clock;
}

rt::MonoTime AuthBruteForceGuard::now() const { return clock_->now(); }

LockoutStatus AuthBruteForceGuard::check_locked(const std::string& key, rt::MonoTime now) const {
  // The host-wide lock is looked at first, so its remaining time is reported even when the source
  // has a lock of its own.
  if (lock_active(global_.locked_until, now)) return {true, remaining_secs(*global_.locked_until, now)};
  if (auto it = buckets_.find(key); it != buckets_.end() && lock_active(it->second.locked_until, now))
    return {true, remaining_secs(*it->second.locked_until, now)};
  return {};
}

LockoutStatus AuthBruteForceGuard::check_pin_lockout_remaining_secs(const std::optional<asio::ip::address>& peer,
                                                                    std::optional<std::string_view> controller_key) {
  auto key = bucket_key(peer, controller_key);
  std::lock_guard lock(mutex_);
  return check_locked(key, now());
}

void AuthBruteForceGuard::refresh_global(rt::MonoTime now) {
  if (apply_quiet_period(global_, global_.last_failure, now)) {
    // A new window number makes the mark in every bucket stale at once, so each source can count
    // host-wide again without a walk through the map.
    ++global_.window;
    global_.last_failure.reset();
  }
}

FailureRecord AuthBruteForceGuard::record_locked(const std::string& key, const std::string& source, rt::MonoTime now) {
  // Must come before the window comparison below, or a source could be taken as already counted in
  // a window that has just ended.
  refresh_global(now);
  if (buckets_.size() > kPruneAbove) {
    // The age equals the longest lock, which runs from the last failure, so a bucket removed here
    // has no lock still in force.
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last_failure >= kPruneAge; });
  }
  auto [it, inserted] = buckets_.try_emplace(key);
  Bucket& b = it->second;
  if (inserted) b.last_failure = now;
  apply_quiet_period(b, b.last_failure, now);
  count_failure(b, now);
  b.last_failure = now;
  b.source = source;
  // The host-wide counter counts sources, not attempts: one peer repeating a
  // wrong PIN locks its own source only.
  if (b.counted_in_window != global_.window) {
    b.counted_in_window = global_.window;
    // Five sources failing once each bring this counter to 5 and lock the host for 60 s; one
    // source failing five times adds only 1.
    count_failure(global_, now);
    global_.last_failure = now;
  }

  FailureRecord r;
  // The larger of two different counts: failing sources for the host, failed attempts for this
  // source.
  r.failures = std::max(global_.failures, b.failures);
  const bool g = lock_active(global_.locked_until, now);
  const bool s = lock_active(b.locked_until, now);
  r.locked = g || s;
  if (g) r.remaining_secs = remaining_secs(*global_.locked_until, now);
  if (s) r.remaining_secs = std::max(r.remaining_secs, remaining_secs(*b.locked_until, now));
  return r;
}

FailureRecord AuthBruteForceGuard::record_pin_failure(const std::optional<asio::ip::address>& peer,
                                                      std::optional<std::string_view> controller_key) {
  auto key = bucket_key(peer, controller_key);
  std::lock_guard lock(mutex_);
  return record_locked(key, source_text(peer), now());
}

// Touches only this source's bucket; the host-wide count and lock stay as they are.
void AuthBruteForceGuard::clear_bucket(const std::optional<asio::ip::address>& peer,
                                       std::optional<std::string_view> controller_key) {
  auto key = bucket_key(peer, controller_key);
  std::lock_guard lock(mutex_);
  // Attempts still in flight keep their reservation.
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    if (it->second.in_flight == 0) {
      buckets_.erase(it);
    } else {
      it->second.failures = 0;
      it->second.locked_until.reset();
    }
  }
}

void AuthBruteForceGuard::reset_all() {
  std::lock_guard lock(mutex_);
  // Carried over because the reservations behind it are still to be confirmed or released.
  const auto in_flight = global_.in_flight;
  const auto window = global_.window + 1;  // buckets kept below are not counted in it
  global_ = Counter{};
  global_.in_flight = in_flight;
  global_.window = window;
  std::erase_if(buckets_, [](const auto& kv) { return kv.second.in_flight == 0; });
  for (auto& [k, b] : buckets_) {
    b.failures = 0;
    b.locked_until.reset();
  }
}

std::vector<ActiveLock> AuthBruteForceGuard::active_locks() const {
  std::lock_guard lock(mutex_);
  const auto t = now();
  std::vector<ActiveLock> out;
  if (lock_active(global_.locked_until, t))
    out.push_back({"", true, global_.failures, remaining_ms(*global_.locked_until, t)});
  for (const auto& [key, b] : buckets_)
    if (lock_active(b.locked_until, t)) out.push_back({b.source, false, b.failures, remaining_ms(*b.locked_until, t)});
  std::ranges::sort(out, [](const ActiveLock& a, const ActiveLock& b) {
    // False sorts before true, hence the negated flag puts the host-wide lock first. `remaining`
    // is swapped between the sides to put the longest first, and the source text settles ties.
    return std::tuple(!a.host_wide, b.remaining, a.source) < std::tuple(!b.host_wide, a.remaining, b.source);
  });
  return out;
}

AuthBruteForceGuard::Reservation AuthBruteForceGuard::reserve_attempt(const std::optional<asio::ip::address>& peer,
                                                                      std::optional<std::string_view> controller_key) {
  Reservation r;
  r.key = bucket_key(peer, controller_key);
  r.source = source_text(peer);
  std::lock_guard lock(mutex_);
  const auto t = now();
  r.lock = check_locked(r.key, t);
  // Nothing has been reserved at this point, so a refused attempt leaves no count to undo.
  if (r.lock.locked) return r;
  refresh_global(t);
  auto [it, inserted] = buckets_.try_emplace(r.key);
  Bucket& b = it->second;
  // Without this a new bucket would carry the clock's zero time and could be pruned as old while
  // its attempt is in flight.
  if (inserted) b.last_failure = t;
  apply_quiet_period(b, b.last_failure, t);
  // Only the first attempt in flight of a source not yet counted host-wide
  // could add to the host-wide count.
  const bool new_source = b.counted_in_window != global_.window && b.in_flight == 0;
  if ((new_source && !room_for_attempt(global_)) || !room_for_attempt(b)) {
    // Enough attempts are in flight to lock the source if they fail: this
    // one waits out the lock they would bring.
    const auto worst = std::max(global_.failures + global_.in_flight, b.failures + b.in_flight) + 1;
    r.lock = {true, static_cast<std::uint64_t>(lock_duration_for(std::max(worst, kFirstLockAt))->count())};
    return r;
  }
  if (new_source) ++global_.in_flight;
  ++b.in_flight;
  r.granted = true;
  // Remembered in the reservation, so that the release lowers the host-wide number only if this
  // attempt raised it.
  r.counts_host_wide = new_source;
  return r;
}

FailureRecord AuthBruteForceGuard::confirm_failure(const Reservation& r) {
  std::lock_guard lock(mutex_);
  // Giving back the place and counting the failure happen under one lock, so no other attempt can
  // be let in between the two.
  release_locked(r);
  return record_locked(r.key, r.source, now());
}

void AuthBruteForceGuard::release(const Reservation& r) {
  std::lock_guard lock(mutex_);
  release_locked(r);
}

void AuthBruteForceGuard::release_locked(const Reservation& r) {
  // A refused reservation took no place, so there is nothing to give back. The checks against zero
  // below keep the unsigned counts from wrapping, and a bucket no longer in the map is passed
  // over.
  if (!r.granted) return;
  if (r.counts_host_wide && global_.in_flight > 0) --global_.in_flight;
  if (auto it = buckets_.find(r.key); it != buckets_.end() && it->second.in_flight > 0) --it->second.in_flight;
}

}  // namespace wevi_zivara::server
