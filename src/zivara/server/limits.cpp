#include "zivara/server/limits.hpp"

#include "proto/unicode/utf8.hpp"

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
    o.owner_.reset();
  }
  return *this;
}

void LimitSlot::reset() {
  if (owner_) owner_->give_back(kind_, key_);
  owner_.reset();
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

void PreAuthLimits::give_back(int kind, const std::string& source) {
  std::lock_guard lock(mutex_);
  auto& t = tables_[kind];
  if (auto it = t.per_source.find(source); it != t.per_source.end()) {
    if (--it->second == 0) t.per_source.erase(it);
    --t.total;
  }
}

LimitSlot PreAuthLimits::take_upgrade(const std::string& source) {
  return take(kUpgrade, source, kMaxUpgradesPerSource, kNoTotalCap);
}
LimitSlot PreAuthLimits::take_pre_auth(const std::string& source) {
  return take(kPreAuth, source, kMaxPreAuthPerSource, kMaxPreAuthTotal);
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
