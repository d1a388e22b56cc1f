#include "zivara/server/limits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/give_way.hpp"

namespace wevi_zivara::server {

namespace {
enum Kind { kUpgrade = 0, kPreAuth = 1, kPrompt = 2 };
// Upgrades are bounded in all by the listener's 8 permits.
constexpr std::size_t kNoTotalCap = static_cast<std::size_t>(-1);
}  // namespace

LimitSlot& LimitSlot::operator=(LimitSlot&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    kind_ = o.kind_;
    key_ = std::move(o.key_);
    id_ = o.id_;
    o.owner_.reset();
  }
  return *this;
}

void LimitSlot::reset() {
  if (owner_) owner_->give_back(kind_, key_, id_);
  owner_.reset();
}

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string admission_address_key(const asio::ip::address& address) {
  const asio::ip::address a = unmapped(address);
  if (a.is_v4()) return a.to_string();
  const auto b = a.to_v6().to_bytes();
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                     (b[6] << 8) | b[7]);
}

bool LimitSlot::may_give_way(std::function<void()> give_way) {
  if (!owner_) return false;
  std::lock_guard lock(owner_->mutex_);
  auto* h = owner_->holder(id_);
  if (h) h->give_way = std::move(give_way);
  return h != nullptr;
}

bool LimitSlot::held() const {
  if (!owner_) return false;
  std::lock_guard lock(owner_->mutex_);
  return owner_->holder(id_) != nullptr;
}

void LimitSlot::awaiting_decision(bool awaiting) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  if (auto* h = owner_->holder(id_)) h->deciding = awaiting;
}

std::shared_ptr<PreAuthLimits> PreAuthLimits::for_host_id(std::string_view host_id) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<PreAuthLimits>, std::less<>> table;
  std::string id(wevi_proto::unicode::trim_white_space(host_id));
  std::lock_guard lock(table_mutex);
  if (auto it = table.find(id); it != table.end()) return it->second;
  auto limits = std::make_shared<PreAuthLimits>();
  table.emplace(std::move(id), limits);
  return limits;
}

LimitSlot PreAuthLimits::take(int kind, const std::string& source, std::size_t per_source_cap, std::size_t total_cap) {
  std::lock_guard lock(mutex_);
  auto& t = tables_[kind];
  if (t.total >= total_cap) return {};
  auto& n = t.per_source[source];
  if (n >= per_source_cap) return {};
  ++n;
  ++t.total;
  return LimitSlot(shared_from_this(), kind, source);
}

void PreAuthLimits::give_back(int kind, const std::string& source, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (kind == kPreAuth) {
    // A place given up to a newcomer is counted out already.
    auto it = std::ranges::find(holders_, id, &Holder::id);
    if (it == holders_.end()) return;
    holders_.erase(it);
  }
  count_out(kind, source);
}

void PreAuthLimits::count_out(int kind, const std::string& source) {
  auto& t = tables_[kind];
  if (auto it = t.per_source.find(source); it != t.per_source.end()) {
    if (--it->second == 0) t.per_source.erase(it);
    --t.total;
  }
}

PreAuthLimits::Holder* PreAuthLimits::holder(std::uint64_t id) {
  auto it = std::ranges::find(holders_, id, &Holder::id);
  return it == holders_.end() ? nullptr : &*it;
}
const PreAuthLimits::Holder* PreAuthLimits::holder(std::uint64_t id) const {
  return const_cast<PreAuthLimits*>(this)->holder(id);
}

PreAuthLimits::Holders::iterator PreAuthLimits::giving_way(const std::string& source, bool source_full,
                                                           const std::string& address) {
  const rt::GiveWayRule rule{[](const Holder& h) -> std::string_view { return h.source; },
                             [](const Holder& h) -> std::string_view { return h.address; },
                             [](const Holder& h) { return h.give_way && !h.deciding; },
                             [&](const Holder& h) { return !source_full || h.source == source; },
                             [&](const Holder& h) { return penalties_.last_until(h.address); }};
  return rt::holder_giving_way(holders_.begin(), holders_.end(), source, address, rule);
}

bool PreAuthLimits::penalized(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return penalties_.active(address, std::chrono::steady_clock::now());
}

rt::MonoTime PreAuthLimits::gave_way_last(std::string_view address) const {
  std::lock_guard lock(mutex_);
  return penalties_.last_until(address);
}

void PreAuthLimits::penalize(const std::string& address) {
  std::lock_guard lock(mutex_);
  penalties_.add(address, std::chrono::steady_clock::now());
}

LimitSlot PreAuthLimits::take_upgrade(const std::string& address) {
  return take(kUpgrade, address, kMaxUpgradesPerAddress, kNoTotalCap);
}
LimitSlot PreAuthLimits::take_pre_auth(const std::string& source, const std::string& address) {
  std::function<void()> evicted;
  LimitSlot slot;
  {
    std::lock_guard lock(mutex_);
    auto& t = tables_[kPreAuth];
    const auto mine = t.per_source.find(source);
    const bool source_full = mine != t.per_source.end() && mine->second >= kMaxPreAuthPerSource;
    if (source_full || t.total >= kMaxPreAuthTotal) {
      // A full source makes room among its own addresses; a full host among all.
      const auto gives_way = giving_way(source, source_full, address);
      if (gives_way == holders_.end()) return {};
      evicted = std::move(gives_way->give_way);
      penalties_.add(gives_way->address, std::chrono::steady_clock::now());
      count_out(kPreAuth, gives_way->source);
      holders_.erase(gives_way);
    }
    ++t.per_source[source];
    ++t.total;
    const auto id = next_id_++;
    holders_.push_back(Holder{id, source, address, {}});
    slot = LimitSlot(shared_from_this(), kPreAuth, source, id);
  }
  // Outside the lock: the session's end may give other places back at once.
  if (evicted) evicted();
  return slot;
}
LimitSlot PreAuthLimits::take_prompt(const std::string& source) {
  return take(kPrompt, source, kMaxPromptsPerSource, kMaxPromptsTotal);
}

std::size_t PreAuthLimits::pre_auth_in_use() const {
  std::lock_guard lock(mutex_);
  return tables_[kPreAuth].total;
}
std::size_t PreAuthLimits::prompts_in_use() const {
  std::lock_guard lock(mutex_);
  return tables_[kPrompt].total;
}

}  // namespace wevi_zivara::server
