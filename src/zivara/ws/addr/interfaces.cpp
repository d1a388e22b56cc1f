#include "zivara/ws/addr/interfaces.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace wevi_zivara::ws {

std::string format_ipv4(const Ipv4Bytes& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::string format_bind_choice(const BindChoice& b) {
  if (b.if_index) return fmt::format("({}, Some({}))", format_ipv4(b.addr), *b.if_index);
  return fmt::format("({}, None)", format_ipv4(b.addr));
}

InterfaceQueries InterfaceQueries::none() {
  return InterfaceQueries{
      [](const Ipv4Bytes&) { return std::optional<BindChoice>(); },
      [](const Ipv4Bytes&) { return std::optional<BindChoice>(); },
      [] { return std::optional<BindChoice>(); },
      [](std::uint16_t) { return std::vector<std::string>(); },
  };
}

namespace {
std::mutex g_queries_mutex;
std::shared_ptr<const InterfaceQueries>& installed() {
  static auto* q =
      new std::shared_ptr<const InterfaceQueries>(std::make_shared<InterfaceQueries>(InterfaceQueries::none()));
  return *q;
}
}  // namespace

InterfaceQueries interface_queries() {
  std::lock_guard lock(g_queries_mutex);
  return *installed();
}

void install_interface_queries(InterfaceQueries q) {
  std::lock_guard lock(g_queries_mutex);
  installed() = std::make_shared<InterfaceQueries>(std::move(q));
}

Ipv6PrefixCache::Ipv6PrefixCache(std::function<std::vector<std::string>(std::uint16_t)> local_lan_ips, Now now)
    : local_lan_ips_(std::move(local_lan_ips)), now_(std::move(now)) {
  // 60 s in the past (or the clock's origin), so that the first use refreshes.
  auto t = now_();
  refreshed_ = t.time_since_epoch() > std::chrono::seconds(60) ? t - std::chrono::seconds(60)
                                                               : std::chrono::steady_clock::time_point{};
}

std::vector<std::uint64_t> Ipv6PrefixCache::prefixes() {
  std::lock_guard lock(mutex_);
  auto t = now_();
  if (t - refreshed_ < std::chrono::seconds(20)) return list_;
  std::vector<std::uint64_t> fresh;
  for (const auto& text : local_lan_ips_(0)) {
    // IPv6 entries are "[addr]:port"; IPv4 ones are skipped.
    if (text.empty() || text.front() != '[') continue;
    auto close = text.find("]:");
    if (close == std::string::npos) continue;
    auto v6 = parse_ipv6(std::string_view(text).substr(1, close - 1));
    if (!v6 || !is_usable_direct_ipv6(*v6)) continue;
    std::uint64_t p = 0;
    for (int i = 0; i < 8; ++i) p = (p << 8) | (*v6)[i];
    if (std::find(fresh.begin(), fresh.end(), p) == fresh.end()) fresh.push_back(p);
  }
  list_ = std::move(fresh);
  refreshed_ = t;
  return list_;
}

std::vector<std::uint64_t> local_ipv6_lan_prefixes() {
  static auto* cache = new Ipv6PrefixCache([](std::uint16_t port) { return interface_queries().local_lan_ips(port); },
                                           [] { return std::chrono::steady_clock::now(); });
  return cache->prefixes();
}

}  // namespace wevi_zivara::ws
