/*
 * Drives a network profile cache through its load, replace and endpoint-move operations, and
 * compares the copy in memory with the file on disk after each. A profile reaches the cache from
 * the file in init, from apply, or as an endpoint change through apply_directive. Revisions decide
 * whether a loaded or applied profile wins, while signed directives are what move the cloud URLs.
 * The fixture gives each test a fresh directory, signing key and hand-moved clock, so nothing
 * carries over between its tests. The last test uses the process-wide cache instead, whose state
 * outlives the test.
 */
#include "zivara/net_profile/cache.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support.hpp"

namespace wevi_zivara::net_profile {
namespace {

using wevi_proto::cloud::SignedCloudEndpointDirective;
using wevi_test::read_file;
using wevi_test::write_file;

// All fields other than the revision and label keep their defaults, so a test sees the effect of
// just those two. The label tells afterwards which of several profiles won.
DynamicNetworkProfile with_revision(std::uint64_t rev, std::string label = "p") {
  DynamicNetworkProfile p{};
  p.revision = rev;
  p.profile_label = std::move(label);
  return p;
}

// Reads the file without going through the cache, so a test can tell what was written from what is
// merely held in memory. An absent file and one that does not parse both give nullopt.
std::optional<DynamicNetworkProfile> file_profile(const std::filesystem::path& dir) {
  auto text = read_file(dir / kProfileFileName);
  if (!text) return std::nullopt;
  auto p = DynamicNetworkProfile::deserialize_json(*text);
  if (!p) return std::nullopt;
  return *p;
}

// The member order matters: the cache is built from the authority's key and the clock, so both
// must be declared before it. Being declared last, it is also destroyed first.
class NetProfileCache : public ::testing::Test {
 protected:
  // An authority whose key generation failed has no 32-byte key to show as 64 hex digits. Stopping
  // here keeps that from appearing later as a string of puzzling signature failures.
  void SetUp() override { ASSERT_EQ(authority.pubkey_hex().size(), 64u); }

  // Signs a directive valid from one second before the manual clock's time to 60 seconds after it.
  // The window is fixed when this is called, so a directive made before the clock is advanced can
  // run out.
  SignedCloudEndpointDirective directive(std::string primary, std::vector<std::string> fallbacks = {}) const {
    const std::uint64_t now = clock.unix_millis();
    return authority.sign({std::move(primary), std::move(fallbacks), now - 1000, now + 60000, ""});
  }

  wevi_test::TempDir dir;
  wevi_test::Authority authority;
  rt::ManualClock clock;
  NetworkProfileCache cache{authority.pubkey_hex(), clock};
};

TEST_F(NetProfileCache, StartsWithTheDefaultAndChangesStayInMemoryBeforeTheLoad) {
  EXPECT_EQ(cache.active(), DynamicNetworkProfile{});
  EXPECT_EQ(cache.apply(with_revision(4), false).revision, 4u);
  // The cache has no directory until init is called, so an apply before that must not create a
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A file at a lower revision than the one applied is ignored; nothing is
  // written by the load.
  write_file(dir.path() / kProfileFileName, with_revision(3, "file").serialize_json_pretty());
  // Memory holds revision 4 and the file 3, so the load returns the profile in memory.
  EXPECT_EQ(cache.init(dir.path()).profile_label, "p");
  EXPECT_EQ(file_profile(dir.path())->profile_label, "file");
  // An equal revision replaces it.
  NetworkProfileCache other(authority.pubkey_hex(), clock);
  // Here memory and file are both at revision 3. The tie goes to the file, as a tie in apply goes
  // to the newcomer.
  other.apply(with_revision(3), false);
  EXPECT_EQ(other.init(dir.path()).profile_label, "file");
}

// The load repairs values that are out of range instead of rejecting the file: revision 0 becomes
// 1, a blank label becomes the default one and a timeout of 1 ms rises to 60. Unlike apply, it
// takes over the endpoints it finds, since that is how a moved endpoint outlasts a restart.
TEST_F(NetProfileCache, LoadSanitisesAndKeepsTheFileEndpoints) {
  DynamicNetworkProfile stored = with_revision(0, "  ");
  stored.stun_timeout_ms = 1;
  stored.preferred_cloud_base_url = "https://moved.example";
  stored.fallback_cloud_base_urls = {"https://f1.example"};
  write_file(dir.path() / kProfileFileName, stored.serialize_json());
  const DynamicNetworkProfile p = cache.init(dir.path());
  EXPECT_EQ(p.revision, 1u);
  EXPECT_EQ(p.profile_label, "balanced_default");
  EXPECT_EQ(p.stun_timeout_ms, 60u);
  EXPECT_EQ(p.preferred_cloud_base_url, std::optional<std::string>("https://moved.example"));
  EXPECT_EQ(p.fallback_cloud_base_urls, std::vector<std::string>{"https://f1.example"});
}

TEST_F(NetProfileCache, CorruptFileYieldsTheDefaultAndIsRewrittenWhole) {
  const std::string good = with_revision(9, "whole").serialize_json_pretty();
  // Half of the JSON text stands for a write that was cut off, and cannot parse.
  write_file(dir.path() / kProfileFileName, good.substr(0, good.size() / 2));
  EXPECT_EQ(cache.init(dir.path()), DynamicNetworkProfile{});
  // Revision 2 is accepted although the broken file was written from revision 9: nothing of an
  // unreadable file, its revision included, may hold back later profiles.
  cache.apply(with_revision(2, "next"), false);
  auto text = read_file(dir.path() / kProfileFileName);
  ASSERT_TRUE(text);
  auto back = DynamicNetworkProfile::deserialize_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->profile_label, "next");
  EXPECT_EQ(*back, cache.active());
  // Pins the written form: indented by two spaces, with the revision as the first key.
  EXPECT_TRUE(text->starts_with("{\n  \"revision\": 2,\n")) << *text;
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / kProfileFileName).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NetProfileCache, RevisionRule) {
  cache.init(dir.path());
  ASSERT_EQ(cache.apply(with_revision(5, "five"), false).profile_label, "five");
  // The raw bytes are kept, so that even a rewrite with different formatting would show up as a
  // change.
  const auto before = read_file(dir.path() / kProfileFileName);

  // Lower and not forced: refused, the current profile comes back, no write.
  EXPECT_EQ(cache.apply(with_revision(4, "four"), false).profile_label, "five");
  EXPECT_EQ(read_file(dir.path() / kProfileFileName), before);

  // Equal: accepted and written.
  EXPECT_EQ(cache.apply(with_revision(5, "again"), false).profile_label, "again");
  EXPECT_EQ(file_profile(dir.path())->profile_label, "again");

  // Forced: accepted whatever the revision.
  EXPECT_EQ(cache.apply(with_revision(2, "forced"), true).revision, 2u);
  EXPECT_EQ(file_profile(dir.path())->profile_label, "forced");

  // Applied profiles are sanitised.
  DynamicNetworkProfile wild = with_revision(0);
  wild.relay_parallel_lanes = 0;
  // Forcing skips the revision comparison but not the repair of values: zero lanes become 1, and
  // revision 0 becomes 1 in the stored profile as well as in the returned one.
  EXPECT_EQ(cache.apply(wild, true).relay_parallel_lanes, 1u);
  EXPECT_EQ(cache.active().revision, 1u);
}

// A profile passed to apply may change settings but not where the cloud is. Its own URLs are
// discarded and the current ones carried over, whether or not it is forced.
TEST_F(NetProfileCache, ReplacementsNeverMoveTheEndpoints) {
  cache.init(dir.path());
  ASSERT_TRUE(cache.apply_directive(directive("https://home.example", {"https://alt.example"}), false));
  DynamicNetworkProfile hostile = with_revision(100, "hostile");
  hostile.preferred_cloud_base_url = "https://evil.example";
  hostile.fallback_cloud_base_urls = {"https://evil2.example"};
  // The first pass is accepted because revision 100 is above the current one, the second because
  // it is forced. The label check proves that the profile was really taken, so the endpoint checks
  // are not passing on a refusal.
  for (const bool force : {false, true}) {
    const DynamicNetworkProfile p = cache.apply(hostile, force);
    EXPECT_EQ(p.profile_label, "hostile");
    EXPECT_EQ(p.preferred_cloud_base_url, std::optional<std::string>("https://home.example"));
    EXPECT_EQ(p.fallback_cloud_base_urls, std::vector<std::string>{"https://alt.example"});
    EXPECT_EQ(file_profile(dir.path())->preferred_cloud_base_url, std::optional<std::string>("https://home.example"));
  }
  // Without a directive, a replacement's endpoints are dropped too.
  NetworkProfileCache fresh(authority.pubkey_hex(), clock);
  const DynamicNetworkProfile q = fresh.apply(hostile, false);
  EXPECT_EQ(q.preferred_cloud_base_url, std::nullopt);
  EXPECT_TRUE(q.fallback_cloud_base_urls.empty());
}

TEST_F(NetProfileCache, DirectiveMovesEndpointsAndSurvivesARestart) {
  cache.init(dir.path());
  cache.apply(with_revision(7), false);
  // Verification refuses blank fallbacks, so none reaches the store.
  auto blank = cache.apply_directive(directive("https://primary.example", {"https://f1", " "}), false);
  // One blank entry refuses the whole directive; it is not dropped from the list while the rest
  // goes through.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "cloud endpoint URL must be 1..=256 chars");

  auto moved = cache.apply_directive(
      directive("https://primary.example///", {"https://f1/", "https://f2", "https://f3", "https://f4", "https://f5",
                                               "https://f6//", "https://f7", "https://f8"}),
      false);
  // Trailing slashes are stripped from the primary and the fallbacks, and of the eight fallbacks
  // the first six are kept in order.
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->preferred_cloud_base_url, std::optional<std::string>("https://primary.example"));
  EXPECT_EQ(moved->fallback_cloud_base_urls, (std::vector<std::string>{"https://f1", "https://f2", "https://f3",
                                                                       "https://f4", "https://f5", "https://f6"}));
  // A directive raises the revision by one, from 7 to 8. Without that, a profile issued before the
  // move could still replace the result as an equal.
  EXPECT_EQ(moved->revision, 8u);
  EXPECT_EQ(*moved, cache.active());

  // The old revision no longer replaces it; the new one does.
  EXPECT_EQ(cache.apply(with_revision(7, "old"), false).profile_label, "p");
  EXPECT_EQ(cache.apply(with_revision(8, "new"), false).profile_label, "new");

  // The second cache shares just the directory with the first, so what it returns must have come
  // from the file.
  NetworkProfileCache restarted(authority.pubkey_hex(), clock);
  const DynamicNetworkProfile p = restarted.init(dir.path());
  EXPECT_EQ(p.preferred_cloud_base_url, std::optional<std::string>("https://primary.example"));
  EXPECT_EQ(p.fallback_cloud_base_urls.size(), 6u);
  // The label comes from the later apply and the endpoints from the earlier directive: replacing
  // the profile wrote both back together.
  EXPECT_EQ(p.profile_label, "new");
}

// Adding one to the highest 64-bit value would wrap to 0, and then nearly every older profile
// would outrank the current one. The revision stays at the top instead, and the directive still
// succeeds.
TEST_F(NetProfileCache, RevisionSaturatesAtTheTop) {
  cache.apply(with_revision(UINT64_MAX), false);
  auto moved = cache.apply_directive(directive("https://a.example"), false);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->revision, UINT64_MAX);
}

TEST_F(NetProfileCache, RefusedDirectivesChangeNothing) {
  cache.init(dir.path());
  cache.apply(with_revision(3, "kept"), false);
  const DynamicNetworkProfile before = cache.active();
  const auto file_before = read_file(dir.path() / kProfileFileName);

  const std::uint64_t now = clock.unix_millis();
  // The first window closed a second ago and the second opens in a second. Both are properly
  // signed, so time is the sole ground for refusal.
  SignedCloudEndpointDirective expired = authority.sign({"https://a.example", {}, now - 2000, now - 1000, ""});
  SignedCloudEndpointDirective future = authority.sign({"https://a.example", {}, now + 1000, now + 2000, ""});
  SignedCloudEndpointDirective tampered = directive("https://a.example");
  // The URL is changed after signing, so the signature no longer matches the payload.
  tampered.primary_cloud_base_url = "https://b.example";
  wevi_test::Authority stranger;
  // This one is consistent in itself and inside its window; it fails because the cache checks
  // against a different public key.
  SignedCloudEndpointDirective foreign = stranger.sign({"https://a.example", {}, now - 1000, now + 60000, ""});

  // The name labels failures, loopback is passed on as the second argument of apply_directive, and
  // error_start is compared as a prefix because the signature errors carry further detail after
  // it.
  struct Case {
    const char* name;
    SignedCloudEndpointDirective d;
    bool loopback;
    std::string error_start;
  };
  // The last case allows loopback and still fails, which shows two things: the permission does not
  // extend to other hosts, and fallbacks are held to the same scheme rule as the primary.
  const Case cases[] = {
      {"expired", expired, false, "cloud endpoint directive expired or not yet valid"},
      {"not yet valid", future, false, "cloud endpoint directive expired or not yet valid"},
      {"tampered", tampered, false, "invalid cloud endpoint Ed25519 signature: "},
      {"other key", foreign, false, "invalid cloud endpoint Ed25519 signature: "},
      {"plain http", directive("http://cloud.example"), false,
       "cloud endpoint URL 'http://cloud.example' must use https://"},
      {"loopback http not allowed", directive("http://127.0.0.1:8080"), false,
       "cloud endpoint URL 'http://127.0.0.1:8080' must use https://"},
      {"plain http fallback", directive("https://a.example", {"http://b.example"}), true,
       "cloud endpoint URL 'http://b.example' must use https://"},
  };
  for (const Case& c : cases) {
    auto r = cache.apply_directive(c.d, c.loopback);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    // Both copies are compared after every case, so a refusal that had already changed one of them
    // is pinned to the case that did it.
    EXPECT_EQ(cache.active(), before) << c.name;
    EXPECT_EQ(read_file(dir.path() / kProfileFileName), file_before) << c.name;
  }

  // The window follows the injected clock: the same directive expires later.
  SignedCloudEndpointDirective soon = directive("https://a.example");
  // The directive ends 60 seconds after it was made, so moving the clock by 120 seconds puts it a
  // minute past its end.
  clock.advance(std::chrono::minutes(2));
  EXPECT_FALSE(cache.apply_directive(soon, false));

  // Loopback over plain http when the caller allows it.
  auto local = cache.apply_directive(directive("http://localhost:8080/"), true);
  // Signed after the clock moved, so its window surrounds the new time and loopback is all that is
  // being tested.
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->preferred_cloud_base_url, std::optional<std::string>("http://localhost:8080"));
}

// Which writer wins depends on scheduling, so the test does not name one. It requires that memory
// and file agree once all writers are done, which fails if the order of the writes can differ from
// the order of the changes in memory.
TEST_F(NetProfileCache, ConcurrentAppliesLeaveTheLastWinnerOnDisk) {
  cache.init(dir.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([this, i] {
      // Revisions run from 1 to 7 and every third writer forces. Writer 9, for instance, has
      // revision 9 % 7 + 1 = 3 and is forced, so it can displace a 7. The label and frame rate
      // differ per writer, so a mixture of two profiles would be noticed.
      DynamicNetworkProfile p = with_revision(static_cast<std::uint64_t>(i % 7 + 1), "writer " + std::to_string(i));
      p.lan_default_fps = static_cast<std::uint32_t>(30 + i);
      cache.apply(p, i % 3 == 0);
    });
  }
  for (auto& t : threads) t.join();
  const auto on_disk = file_profile(dir.path());
  ASSERT_TRUE(on_disk) << "the file must hold one whole profile";
  EXPECT_EQ(*on_disk, cache.active());
  EXPECT_EQ(wevi_test::read_file(dir.path() / kProfileFileName), cache.active().serialize_json_pretty());
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(NetProfileCache, UnwritableDirectoryKeepsTheMemoryCopy) {
  const auto blocked = dir.path() / "not-a-dir";
  write_file(blocked, "x");  // a file where the data directory should be
  // No file can be created below a regular file, so each save must fail. Neither init nor apply
  // may let that stop the new profile from taking effect in memory.
  cache.init(blocked);
  EXPECT_EQ(cache.apply(with_revision(6, "memory"), false).profile_label, "memory");
  EXPECT_EQ(cache.active().profile_label, "memory");
}

// The free functions work on one cache for the whole process, so revision 11 stays in force for
// whatever runs later in the same process.
TEST(NetProfileProcessCache, FreeFunctionsShareOneCache) {
  const DynamicNetworkProfile p = apply_network_profile(with_revision(11, "shared"), false);
  EXPECT_EQ(p.profile_label, "shared");
  EXPECT_EQ(active_network_profile(), p);
  EXPECT_EQ(builtin_cloud_authority_pubkey_hex().size(), 64u);
  // A directive signed by a test key is refused under the built-in key.
  wevi_test::Authority stranger;
  // The window is built around the real time because no manual clock is given to this cache. With
  // any other time the directive could be refused for its dates before the key mattered.
  const std::uint64_t now = rt::system_clock().unix_millis();
  auto r =
      apply_verified_endpoint_directive(stranger.sign({"https://a.example", {}, now - 1000, now + 60000, ""}), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid cloud endpoint Ed25519 signature: ")) << r.error();
}

}  // namespace
}  // namespace wevi_zivara::net_profile
