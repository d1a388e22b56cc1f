#pragma once
// What unauthenticated connections may hold on one host: at most 2 upgrades
// per address (an IPv4 address, an IPv6 /64) and 8 unauthenticated sessions
// per source (the brute-force guard's bucket key, one network) and 256
// unauthenticated sessions in all; at most one open approval prompt per
// source and 4 in all. A slot is an owned value: dropping it gives the place
// back.
//
// An unauthenticated session can be asked to give its place up, as
// connections in their upgrade give up their permits (permits.hpp), among the
// addresses of the full source (or among the networks and then the addresses
// of the host, when the 256 are taken), by the rule of give_way.hpp: the
// oldest of the address holding most (of equal shares, the address that gave
// way most lately). Beginning or finishing the key
// exchange earns nothing: such a session is as unauthenticated as a silent
// one. Only a session waiting for the host's
// person to decide on it (its approval prompt is bounded on its own) and an
// authenticated one (which holds no place) are never given up.
//
// An address whose session was given up is refused new connections for a
// while (`penalized`), longer the more often it happens: a flood spread over
// a few addresses cannot win its places back at once.
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zivara/rt/penalties.hpp"

namespace wevi_zivara::server {

inline constexpr std::size_t kMaxUpgradesPerAddress = 2;
inline constexpr std::size_t kMaxPreAuthPerSource = 8;
inline constexpr std::size_t kMaxPreAuthTotal = 256;
inline constexpr std::size_t kMaxPromptsPerSource = 1;
inline constexpr std::size_t kMaxPromptsTotal = 4;
// Before authentication a frame or message above this, counted over all its
// fragments, ends the session.
inline constexpr std::size_t kMaxPreAuthMessage = 65'536;
// Each place an address has given up refuses its connections this much
// longer, up to the cap.
inline constexpr std::chrono::seconds kGiveWayPenalty{1};
inline constexpr std::chrono::seconds kMaxGiveWayPenalty{60};

// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other as it is.
asio::ip::address unmapped(const asio::ip::address& address);
// The address key of the places' share rule and of the per-address limits:
// an IPv4 address (an IPv4-mapped one as IPv4) or an IPv6 /64, which one
// machine may hold whole.
std::string admission_address_key(const asio::ip::address& address);

class PreAuthLimits;

class LimitSlot {
 public:
  LimitSlot() = default;
  LimitSlot(std::shared_ptr<PreAuthLimits> owner, int kind, std::string key, std::uint64_t id = 0)
      : owner_(std::move(owner)), kind_(kind), key_(std::move(key)), id_(id) {}
  LimitSlot(LimitSlot&& o) noexcept { *this = std::move(o); }
  LimitSlot& operator=(LimitSlot&& o) noexcept;
  ~LimitSlot() { reset(); }
  explicit operator bool() const { return owner_ != nullptr; }
  void reset();

  // An unauthenticated session's place may be given up to a newcomer;
  // `give_way` then ends the session (called from the caller of a later
  // take, so it must only hand the end to the session). False when the place
  // is gone already.
  bool may_give_way(std::function<void()> give_way);
  // False once the place was given up (the session must end).
  bool held() const;
  // While the host's person decides on the session, its place is not given up.
  void awaiting_decision(bool awaiting);

 private:
  std::shared_ptr<PreAuthLimits> owner_;
  int kind_ = 0;
  std::string key_;
  std::uint64_t id_ = 0;
};

class PreAuthLimits : public std::enable_shared_from_this<PreAuthLimits> {
 public:
  // One table per host id in the process, like the brute-force guard.
  static std::shared_ptr<PreAuthLimits> for_host_id(std::string_view host_id);

  // An empty slot when the address, the source or the host has no room.
  LimitSlot take_upgrade(const std::string& address);
  // `address`: the peer's address key, which the give-way rule compares
  // within the source.
  LimitSlot take_pre_auth(const std::string& source, const std::string& address);
  LimitSlot take_prompt(const std::string& source);

  // Whether connections from `address` (an address key) are refused now, and
  // a penalty for it (also for a connection that gave its upgrade permit up).
  bool penalized(const std::string& address) const;
  void penalize(const std::string& address);
  // When `address` was last penalized for giving way (its penalty's end);
  // the epoch for one never penalized. The upgrade permits' tie-break.
  rt::MonoTime gave_way_last(std::string_view address) const;

  // Places in use, for tests and diagnostics.
  std::size_t pre_auth_in_use() const;
  std::size_t prompts_in_use() const;

 private:
  friend class LimitSlot;
  struct Table {
    std::map<std::string, std::size_t> per_source;
    std::size_t total = 0;
  };
  // An unauthenticated session's place.
  struct Holder {
    std::uint64_t id;
    std::string source;
    std::string address;
    // Ends the session; empty until its loop runs.
    std::function<void()> give_way;
    bool deciding = false;
  };
  using Holders = std::list<Holder>;
  LimitSlot take(int kind, const std::string& source, std::size_t per_source_cap, std::size_t total_cap);
  void give_back(int kind, const std::string& source, std::uint64_t id);
  // The session that gives its place to a newcomer from `address` of
  // `source`: among those of its source when that is full, else among all.
  Holders::iterator giving_way(const std::string& source, bool source_full, const std::string& address);
  void count_out(int kind, const std::string& source);
  Holder* holder(std::uint64_t id);
  const Holder* holder(std::uint64_t id) const;

  mutable std::mutex mutex_;
  Table tables_[3];
  Holders holders_;  // the unauthenticated sessions' places, in the order taken
  std::uint64_t next_id_ = 1;
  rt::Penalties penalties_{kGiveWayPenalty, kMaxGiveWayPenalty};
};

}  // namespace wevi_zivara::server
