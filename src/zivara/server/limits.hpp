#pragma once
// What unauthenticated connections may hold on one host: at most 2 upgrades
// and 8 unauthenticated sessions per source (the brute-force guard's bucket
// key, one network) and 256 unauthenticated sessions in all; at most one open
// approval prompt per source and 4 in all. A slot is an owned value: dropping
// it gives the place back.
//
// An unauthenticated session whose controller has not spoken yet (no key
// exchange since the upgrade) can be asked to give its place up, as silent
// connections give up their upgrade permits (permits.hpp), but among the
// addresses of the full source (or of the host, when the 256 are taken): the
// address holding most places among those with a silent session gives its
// newest silent one up, provided it holds at least two more than the
// newcomer's address. So a flood of silent sessions from one machine never
// keeps another machine of its network out; a session that has spoken (and an
// authenticated one, which holds no place) is never given up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wevi_zivara::server {

inline constexpr std::size_t kMaxUpgradesPerSource = 2;
inline constexpr std::size_t kMaxPreAuthPerSource = 8;
inline constexpr std::size_t kMaxPreAuthTotal = 256;
inline constexpr std::size_t kMaxPromptsPerSource = 1;
inline constexpr std::size_t kMaxPromptsTotal = 4;
// Before authentication a frame or message above this, counted over all its
// fragments, ends the session.
inline constexpr std::size_t kMaxPreAuthMessage = 65'536;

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

  // An unauthenticated session's place: until `spoke`, it may be given up to
  // a newcomer; `give_way` then ends the session (called from the caller of
  // a later take, so it must only hand the end to the session). False when
  // the place is gone already.
  bool give_way_while_silent(std::function<void()> give_way);
  // The session's controller has spoken: its place is no longer given up.
  // False when it was given up already (the session must end).
  bool spoke();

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

  // An empty slot when the source or the host has no room.
  LimitSlot take_upgrade(const std::string& source);
  // `address`: the peer's own address, which the give-way rule compares.
  LimitSlot take_pre_auth(const std::string& source, const std::string& address);
  LimitSlot take_prompt(const std::string& source);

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
    // Ends the session; empty until it is silent after its upgrade, and
    // again once it has spoken.
    std::function<void()> give_way;
  };
  using Holders = std::list<Holder>;
  LimitSlot take(int kind, const std::string& source, std::size_t per_source_cap, std::size_t total_cap);
  void give_back(int kind, const std::string& source, std::uint64_t id);
  // The silent session that gives its place to a newcomer from `address`:
  // among those of `source`, or of every source when it is null.
  Holders::iterator giving_way(const std::string* source, const std::string& address);
  void count_out(int kind, const std::string& source);
  Holder* holder(std::uint64_t id);

  mutable std::mutex mutex_;
  Table tables_[3];
  Holders holders_;  // the unauthenticated sessions' places, in the order taken
  std::uint64_t next_id_ = 1;
};

}  // namespace wevi_zivara::server
