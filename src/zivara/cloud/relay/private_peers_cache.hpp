#pragma once
// The peer lists that self-hosted relays returned a moment ago, so that a
// connect by peer code right after a listing needs no second request.
//
// Entries are keyed by the relay URL and access key as given (see
// `private_peers_cache_key`) and served for 30 s after each store; a stale
// entry stays until replaced or pushed out. At most 64 entries are kept: a
// store under a new key into a full cache first drops the stale entries,
// then, while still full, the entry stored longest ago. One readers-writer
// lock guards the map; a poisoned lock serves nothing and stores nothing.
// The network transport reset leaves this cache alone.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/cloud/self_hosted_peers.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::SelfHostedPeerSummary;

inline constexpr std::chrono::seconds kPrivatePeersCacheTtl{30};
inline constexpr std::size_t kPrivatePeersCacheMaxEntries = 64;

// (URL key, token key): the URL without surrounding white space and without
// trailing "/" (case, scheme, port and path unchanged); the token trimmed,
// the empty text when absent. So a missing, empty and blank token share one
// entry.
std::pair<std::string, std::string> private_peers_cache_key(std::string_view ws_url,
                                                            std::optional<std::string_view> token);

struct PrivatePeersEntry {
  std::vector<SelfHostedPeerSummary> peers;
  rt::MonoTime stored_at;
};

using PrivatePeersMap = std::map<std::pair<std::string, std::string>, PrivatePeersEntry>;

class PrivatePeersCache {
 public:
  explicit PrivatePeersCache(const rt::Clock& clock = rt::system_clock()) : clock_(&clock) {}

  // A copy of the list stored under the key less than 30 s ago (a stored
  // reading later than now counts as age zero), else none.
  std::optional<std::vector<SelfHostedPeerSummary>> lookup(std::string_view ws_url,
                                                           std::optional<std::string_view> token) const;
  // Stores a copy under the key with the current reading, replacing an
  // earlier entry.
  void store(std::string_view ws_url, std::optional<std::string_view> token,
             const std::vector<SelfHostedPeerSummary>& peers);

  std::size_t size() const;
  rt::SharedGuarded<PrivatePeersMap>& guarded() { return map_; }

 private:
  const rt::Clock* clock_;
  rt::SharedGuarded<PrivatePeersMap> map_{"PRIVATE_PEERS_CACHE"};
};

// The process-wide cache.
PrivatePeersCache& private_peers_cache();

// Lookup in the process-wide cache.
std::optional<std::vector<SelfHostedPeerSummary>> cached_private_node_peers(std::string_view ws_url,
                                                                            std::optional<std::string_view> token);

}  // namespace wevi_zivara::cloud
