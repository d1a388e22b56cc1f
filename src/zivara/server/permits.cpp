#include "zivara/server/permits.hpp"

#include "zivara/server/give_way.hpp"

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
      const auto giving = holder_giving_way(
          holders_.begin(), holders_.end(), source, [](const Holder& h) -> std::string_view { return h.source; },
          [](const Holder& h) { return static_cast<bool>(h.give_way); }, [](const Holder&) { return true; });
      if (giving == holders_.end()) return nullptr;
      evicted = std::move(giving->give_way);
      holders_.erase(giving);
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
