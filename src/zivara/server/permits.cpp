#include "zivara/server/permits.hpp"

#include <algorithm>

#include "zivara/rt/give_way.hpp"

namespace wevi_zivara::server {

UpgradePermits::Permit::~Permit() { owner_->give_back(id_); }

bool UpgradePermits::Permit::held() const { return owner_->holds(id_); }

std::unique_ptr<UpgradePermits::Permit> UpgradePermits::take(const std::string& network, const std::string& address,
                                                             std::function<void()> give_way) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (holders_.size() >= permits_) {
      const rt::GiveWayRule rule{
          [](const Holder& h) -> std::string_view { return h.network; },
          [](const Holder& h) -> std::string_view { return h.address; },
          [](const Holder& h) { return static_cast<bool>(h.give_way); }, [](const Holder&) { return true; },
          [this](const Holder& h) {
            return gave_way_last_ ? gave_way_last_(h.address) : std::chrono::steady_clock::time_point{};
          }};
      const auto giving = rt::holder_giving_way(holders_.begin(), holders_.end(), network, address, rule);
      if (giving == holders_.end()) return nullptr;
      evicted = std::move(giving->give_way);
      holders_.erase(giving);
    }
    id = next_id_++;
    holders_.push_back(Holder{id, network, address, std::move(give_way)});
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

bool UpgradePermits::holds(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(holders_, id, &Holder::id) != holders_.end();
}

}  // namespace wevi_zivara::server
