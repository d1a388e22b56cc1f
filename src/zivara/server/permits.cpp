#include "zivara/server/permits.hpp"

#include <map>

namespace wevi_zivara::server {

UpgradePermits::Permit::~Permit() { owner_->give_back(id_); }

bool UpgradePermits::Permit::spoke() { return owner_->mark_spoken(id_); }

std::unique_ptr<UpgradePermits::Permit> UpgradePermits::take(const std::string& source,
                                                             std::function<void()> give_way) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (holders_.size() >= permits_) {
      // Permits by source, and the newest silent connection of each.
      std::map<std::string_view, std::size_t> held;
      std::map<std::string_view, std::list<Holder>::iterator> newest_silent;
      for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        ++held[it->source];
        if (it->give_way) newest_silent[it->source] = it;
      }
      auto most = newest_silent.end();
      for (auto it = newest_silent.begin(); it != newest_silent.end(); ++it)
        if (most == newest_silent.end() || held[it->first] > held[most->first]) most = it;
      const auto mine = held.find(source);
      const std::size_t own = mine == held.end() ? 0 : mine->second;
      if (most == newest_silent.end() || held[most->first] < own + 2) return nullptr;
      evicted = std::move(most->second->give_way);
      holders_.erase(most->second);
    }
    id = next_id_++;
    holders_.push_back(Holder{id, source, std::move(give_way)});
  }
  // Outside the lock: the connection's close may give its permit back at once.
  if (evicted) evicted();
  return std::make_unique<Permit>(shared_from_this(), id);
}

std::size_t UpgradePermits::in_use() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

void UpgradePermits::give_back(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(holders_, [id](const Holder& h) { return h.id == id; });
}

bool UpgradePermits::mark_spoken(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& h : holders_) {
    if (h.id != id) continue;
    h.give_way = nullptr;
    return true;
  }
  return false;
}

}  // namespace wevi_zivara::server
