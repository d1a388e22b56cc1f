// The short-lived cache of the peer lists that self-hosted relays returned:
// its key, its 30 s age rule, its size bound and its poisoned lock.
#include "zivara/cloud/relay/private_peers_cache.hpp"

#include <stdexcept>

namespace wevi_zivara::cloud {
namespace {

using namespace std::chrono_literals;

std::vector<SelfHostedPeerSummary> peers_named(std::string code) {
  SelfHostedPeerSummary p;
  p.device_id = "dev-" + code;
  p.peer_code = std::move(code);
  p.display_name = "Desk";
  return {p};
}

TEST(PrivatePeersCacheKey, TrimsUrlAndTokenOnly) {
  const struct {
    const char* url;
    std::optional<std::string_view> token;
    const char* url_key;
    const char* token_key;
  } cases[] = {
      {"ws://relay.example:9000/ws", std::nullopt, "ws://relay.example:9000/ws", ""},
      {" \tws://relay.example:9000/ws//\n", std::nullopt, "ws://relay.example:9000/ws", ""},
      {"ws://relay.example/", "  ", "ws://relay.example", ""},
      {"WS://Relay.Example/WS", " k1 ", "WS://Relay.Example/WS", "k1"},
      {"\u00a0ws://r/\u2003", "\u3000k\u00a0", "ws://r", "k"},
      {"///", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(private_peers_cache_key(c.url, c.token), (std::pair<std::string, std::string>{c.url_key, c.token_key}));
  }
}

TEST(PrivatePeersCacheAge, ServesForThirtySecondsAndKeepsTheStaleEntry) {
  rt::ManualClock clock;
  PrivatePeersCache cache(clock);
  cache.store("ws://relay.example/ws", "key", peers_named("111222333"));
  clock.advance(29900ms);
  EXPECT_EQ(cache.lookup("ws://relay.example/ws", "key"), peers_named("111222333"));
  clock.advance(100ms);
  EXPECT_FALSE(cache.lookup("ws://relay.example/ws", "key"));
  EXPECT_EQ(cache.size(), 1u);
  // A new store starts the age again.
  cache.store("ws://relay.example/ws", "key", peers_named("444555666"));
  EXPECT_EQ(cache.lookup("ws://relay.example/ws", "key"), peers_named("444555666"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PrivatePeersCacheAge, LookupsMatchOnTheNormalisedKey) {
  rt::ManualClock clock;
  PrivatePeersCache cache(clock);
  cache.store("ws://relay.example/ws", std::nullopt, peers_named("1"));
  EXPECT_EQ(cache.lookup("  ws://relay.example/ws//  ", std::nullopt), peers_named("1"));
  EXPECT_EQ(cache.lookup("ws://relay.example/ws", ""), peers_named("1"));
  EXPECT_EQ(cache.lookup("ws://relay.example/ws", " "), peers_named("1"));
  EXPECT_FALSE(cache.lookup("ws://RELAY.example/ws", std::nullopt));
  EXPECT_FALSE(cache.lookup("ws://relay.example/ws", "other"));
  EXPECT_FALSE(cache.lookup("ws://relay.example", std::nullopt));
}

TEST(PrivatePeersCacheBound, FullCacheDropsStaleThenOldestEntries) {
  rt::ManualClock clock;
  PrivatePeersCache cache(clock);
  auto url = [](std::size_t i) { return "ws://relay-" + std::to_string(i) + ".example"; };
  cache.store(url(0), std::nullopt, peers_named("0"));
  clock.advance(31s);  // entry 0 is stale from here on
  for (std::size_t i = 1; i < kPrivatePeersCacheMaxEntries; ++i) {
    cache.store(url(i), std::nullopt, peers_named(std::to_string(i)));
    clock.advance(1ms);
  }
  EXPECT_EQ(cache.size(), kPrivatePeersCacheMaxEntries);
  // Replacing an existing key drops nothing.
  cache.store(url(5), std::nullopt, peers_named("5b"));
  EXPECT_EQ(cache.size(), kPrivatePeersCacheMaxEntries);

  cache.store(url(100), std::nullopt, peers_named("100"));  // pushes out the stale entry 0 only
  EXPECT_EQ(cache.size(), kPrivatePeersCacheMaxEntries);
  EXPECT_TRUE(cache.lookup(url(1), std::nullopt));
  EXPECT_TRUE(cache.lookup(url(100), std::nullopt));
  EXPECT_FALSE(cache.guarded().read([&](const PrivatePeersMap& m) { return m.contains({url(0), ""}); }).value());

  cache.store(url(101), std::nullopt, peers_named("101"));  // all fresh: the oldest, entry 1, goes
  EXPECT_EQ(cache.size(), kPrivatePeersCacheMaxEntries);
  EXPECT_FALSE(cache.lookup(url(1), std::nullopt));
  EXPECT_TRUE(cache.lookup(url(2), std::nullopt));
  EXPECT_EQ(cache.lookup(url(5), std::nullopt), peers_named("5b"));
  EXPECT_TRUE(cache.lookup(url(101), std::nullopt));
}

TEST(PrivatePeersCacheLock, PoisonedLockServesAndStoresNothing) {
  rt::ManualClock clock;
  PrivatePeersCache cache(clock);
  cache.store("ws://r", std::nullopt, peers_named("1"));
  (void)cache.guarded().with([](PrivatePeersMap&) { throw std::runtime_error("holder failed"); });
  EXPECT_FALSE(cache.lookup("ws://r", std::nullopt));
  cache.store("ws://r2", std::nullopt, peers_named("2"));
  EXPECT_FALSE(cache.lookup("ws://r2", std::nullopt));
}

}  // namespace
}  // namespace wevi_zivara::cloud
