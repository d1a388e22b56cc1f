#include "zivara/cloud/relay/private_peers_cache.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::unicode::trim_white_space;

std::pair<std::string, std::string> private_peers_cache_key(std::string_view ws_url,
                                                            std::optional<std::string_view> token) {
  std::string_view url = trim_white_space(ws_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return {std::string(url), token ? std::string(trim_white_space(*token)) : std::string()};
}

std::optional<std::vector<SelfHostedPeerSummary>> PrivatePeersCache::lookup(
    std::string_view ws_url, std::optional<std::string_view> token) const {
  const auto key = private_peers_cache_key(ws_url, token);
  const rt::MonoTime now = clock_->now();
  auto found = map_.read([&](const PrivatePeersMap& map) -> std::optional<std::vector<SelfHostedPeerSummary>> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    const auto age = now > it->second.stored_at ? now - it->second.stored_at : rt::MonoTime::duration::zero();
    if (age >= kPrivatePeersCacheTtl) return std::nullopt;
    return it->second.peers;
  });
  if (!found) return std::nullopt;
  return std::move(*found);
}

void PrivatePeersCache::store(std::string_view ws_url, std::optional<std::string_view> token,
                              const std::vector<SelfHostedPeerSummary>& peers) {
  auto key = private_peers_cache_key(ws_url, token);
  const rt::MonoTime now = clock_->now();
  PrivatePeersEntry entry{peers, now};
  (void)map_.with([&](PrivatePeersMap& map) {
    if (!map.contains(key) && map.size() >= kPrivatePeersCacheMaxEntries) {
      std::erase_if(map, [now](const auto& kv) { return now - kv.second.stored_at >= kPrivatePeersCacheTtl; });
      while (map.size() >= kPrivatePeersCacheMaxEntries) {
        map.erase(std::ranges::min_element(
            map, [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; }));
      }
    }
    map.insert_or_assign(std::move(key), std::move(entry));
  });
}

std::size_t PrivatePeersCache::size() const {
  return map_.read([](const PrivatePeersMap& m) { return m.size(); }).value_or(0);
}

PrivatePeersCache& private_peers_cache() {
  static auto* cache = new PrivatePeersCache;
  return *cache;
}

std::optional<std::vector<SelfHostedPeerSummary>> cached_private_node_peers(std::string_view ws_url,
                                                                            std::optional<std::string_view> token) {
  return private_peers_cache().lookup(ws_url, token);
}

}  // namespace wevi_zivara::cloud
