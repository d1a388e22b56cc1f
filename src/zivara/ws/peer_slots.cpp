#include "zivara/ws/peer_slots.hpp"

namespace wevi_zivara::ws {

struct PeerSlots::Counts {
  PeerSlotLimits limits;
  uid_t owner;
  std::mutex mutex;
  std::size_t total = 0, others = 0;
  std::map<std::optional<uid_t>, std::size_t> by_other_user;

  void give_back(std::optional<uid_t> user) {
    const std::lock_guard lock(mutex);
    --total;
    if (user == owner) return;
    --others;
    if (const auto at = by_other_user.find(user); at != by_other_user.end() && --at->second == 0)
      by_other_user.erase(at);
  }
};

void PeerSlots::Slot::release() {
  if (auto counts = std::move(counts_)) counts->give_back(user_);
}

PeerSlots::PeerSlots(PeerSlotLimits limits, uid_t owner) : owner_(owner), counts_(std::make_shared<Counts>()) {
  counts_->limits = limits;
  counts_->owner = owner;
}

std::optional<PeerSlots::Slot> PeerSlots::try_take(std::optional<uid_t> user) {
  Counts& c = *counts_;
  const std::lock_guard lock(c.mutex);
  if (c.total >= c.limits.total) return std::nullopt;
  if (user != owner_) {
    std::size_t& mine = c.by_other_user[user];
    if (c.others >= c.limits.others_together || mine >= c.limits.per_other_user) {
      if (mine == 0) c.by_other_user.erase(user);
      return std::nullopt;
    }
    ++mine;
    ++c.others;
  }
  ++c.total;
  return Slot(counts_, user);
}

}  // namespace wevi_zivara::ws
