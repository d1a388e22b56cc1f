#pragma once
// Penalties by key (a peer's address): a key penalized is refused until its
// time is over; each further penalty adds `step` to what is left, up to
// `cap` from now. Not locked: its owner's lock covers it.
#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::rt {

class Penalties {
 public:
  Penalties(std::chrono::nanoseconds step, std::chrono::nanoseconds cap) : step_(step), cap_(cap) {}

  bool active(std::string_view key, MonoTime now) const {
    const auto it = until_.find(key);
    return it != until_.end() && it->second > now;
  }

  // When the key's last penalty ends or ended; the epoch for a key never
  // penalized (or pruned). A later time means given way more lately or more often.
  MonoTime last_until(std::string_view key) const {
    const auto it = until_.find(key);
    return it == until_.end() ? MonoTime{} : it->second;
  }

  void add(std::string_view key, MonoTime now) {
    // Ended penalties go once there are many: a flood of keys cannot grow the table for good.
    constexpr std::size_t kPruneAbove = 4096;
    if (until_.size() > kPruneAbove) std::erase_if(until_, [now](const auto& kv) { return kv.second <= now; });
    auto it = until_.try_emplace(std::string(key), now).first;
    it->second = std::min(std::max(it->second, now) + step_, now + cap_);
  }

 private:
  const std::chrono::nanoseconds step_;
  const std::chrono::nanoseconds cap_;
  std::map<std::string, MonoTime, std::less<>> until_;
};

}  // namespace wevi_zivara::rt
