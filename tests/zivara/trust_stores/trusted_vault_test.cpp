#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "proto/json/record.hpp"
#include "support/small_order_keys.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/trust_stores/trusted_vault.hpp"
#include "zivara/vault_stores/store_test_util.hpp"

namespace e2ee = wevi_zivara::e2ee;
using e2ee::TrustedControllerEntry;
using e2ee::TrustedControllerVault;
using wevi_test::file_text;
using wevi_test::write_file;

namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;
constexpr std::uint64_t kLife = e2ee::kTrustedControllerLifetimeMs;

std::string upper_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class TrustedVault : public ::testing::Test {
 protected:
  TrustedControllerVault open() {
    auto v = TrustedControllerVault::load_or_create(dir.path(), {.writer = writes.writer()});
    if (!v) std::abort();
    return std::move(*v);
  }
  std::optional<TrustedControllerEntry> enroll(TrustedControllerVault& v, const std::string& key, std::uint64_t now,
                                               std::string id = "ctl") {
    return v.enroll(id, key, "Laptop", "Linux", {}, now);
  }
  std::vector<TrustedControllerEntry> on_disk() {
    auto list = wevi_proto::json::read_text<std::vector<TrustedControllerEntry>>(
        wevi_test::open_store_file(dir.path(), "trusted_controllers.json"));
    return list ? *list : std::vector<TrustedControllerEntry>{};
  }

  wevi_test::TempDir dir;
  wevi_test::CountingWriter writes;
  const std::string key = wevi_test::fresh_pubkey_hex();
};

TEST_F(TrustedVault, EnrolmentIsSealedOnDiskAndSurvivesReloading) {
  auto v = open();
  auto e = v.enroll(" ctl-1 ", upper_case(key), "  My Laptop ", " Linux ", {"desktop_view"}, kT0);
  ASSERT_TRUE(e);
  const TrustedControllerEntry expected{
      .controller_id = "ctl-1",
      .pubkey_hex = key,
      .pubkey_fingerprint = e2ee::ed25519_pubkey_fingerprint(key),
      .display_name = "My Laptop",
      .platform = "linux",
      .allowed_scopes = {"desktop_view"},
      .created_at_ms = kT0,
      .last_used_at_ms = kT0,
      .expires_at_ms = kT0 + kLife,
  };
  EXPECT_EQ(*e, expected);
  EXPECT_TRUE(file_text(dir / "trusted_controllers.json").starts_with("enc:v1:"));
  EXPECT_EQ(wevi_test::file_mode(dir / "trusted_controllers.json"), 0600u);
  EXPECT_EQ(on_disk(), std::vector{expected});
  EXPECT_EQ(open().list_active(kT0 + 1), std::vector{expected});
}

TEST_F(TrustedVault, AnEntryIsDeadAtExactlyItsExpiry) {
  auto v = open();
  ASSERT_TRUE(enroll(v, key, kT0));
  EXPECT_TRUE(v.verify_and_touch(key, kT0 + kLife - 1)) << "alive one millisecond before";
  const int before = writes.count();
  EXPECT_FALSE(v.verify_and_touch(key, kT0 + kLife - 1 + kLife));
  EXPECT_EQ(writes.count(), before + 1) << "dropping the dead entry is written";
  EXPECT_TRUE(v.list_active(0).empty()) << "and it is gone";
}

TEST_F(TrustedVault, TouchesAreWrittenAtMostOncePerMinute) {
  {
    auto first = open();
    ASSERT_TRUE(enroll(first, key, kT0));
  }
  auto v = open();  // persist time 0 after loading
  int n = writes.count();
  ASSERT_TRUE(v.verify_and_touch(key, kT0 + 10));
  EXPECT_EQ(writes.count(), ++n) << "the first check after loading writes";
  ASSERT_TRUE(v.verify_and_touch(key, kT0 + 10 + 59'999));
  EXPECT_EQ(writes.count(), n) << "59,999 ms later: memory only";
  EXPECT_EQ(on_disk().at(0).last_used_at_ms, kT0 + 10);
  ASSERT_TRUE(v.verify_and_touch(key, kT0 + 10 + 60'000));
  EXPECT_EQ(writes.count(), ++n) << "60,000 ms later: written";
  EXPECT_EQ(on_disk().at(0).last_used_at_ms, kT0 + 10 + 60'000);
  EXPECT_FALSE(v.verify_and_touch(wevi_test::fresh_pubkey_hex(), kT0 + 10 + 600'000));
  EXPECT_EQ(writes.count(), n) << "an unknown key writes nothing";
  auto touched = v.verify_and_touch("  " + upper_case(key) + " ", kT0 + 1'000'000);
  ASSERT_TRUE(touched) << "keys are matched trimmed and in lower case";
  EXPECT_EQ(touched->expires_at_ms, kT0 + 1'000'000 + kLife);
  EXPECT_FALSE(v.verify_and_touch(key.substr(2), kT0));
}

TEST_F(TrustedVault, ReEnrolmentKeepsCreationAndFingerprint) {
  auto v = open();
  ASSERT_TRUE(v.enroll("first-id", key, "Old", "android", {"desktop_view"}, kT0));
  auto e = v.enroll("  ", key, "New", "Linux", {"terminal_exec", "file_transfer"}, kT0 + 5000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->controller_id, "first-id") << "a blank id keeps the old one";
  EXPECT_EQ(e->created_at_ms, kT0);
  EXPECT_EQ(e->pubkey_fingerprint, e2ee::ed25519_pubkey_fingerprint(key));
  EXPECT_EQ(e->display_name, "New");
  EXPECT_EQ(e->platform, "linux");
  EXPECT_EQ(e->allowed_scopes, (std::vector<std::string>{"terminal_exec", "file_transfer"}));
  EXPECT_EQ(e->last_used_at_ms, kT0 + 5000);
  EXPECT_EQ(v.list_active(kT0 + 5000).size(), 1u);
  EXPECT_EQ(v.enroll("second-id", key, "New", "", {}, kT0 + 6000)->controller_id, "second-id");
}

TEST_F(TrustedVault, The65thControllerEvictsTheLeastRecentlyUsed) {
  auto v = open();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < e2ee::kMaxTrustedControllers; ++i) {
    keys.push_back(wevi_test::fresh_pubkey_hex());
    // The least recently used one sits in the middle of the stored order.
    const std::uint64_t at = i == 30 ? kT0 - 100 : kT0 + i;
    ASSERT_TRUE(enroll(v, keys.back(), at));
  }
  const std::string newcomer = wevi_test::fresh_pubkey_hex();
  ASSERT_TRUE(enroll(v, newcomer, kT0 + 1000));
  const auto active = v.list_active(kT0 + 1000);
  EXPECT_EQ(active.size(), e2ee::kMaxTrustedControllers);
  auto has = [&](const std::string& k) {
    return std::any_of(active.begin(), active.end(), [&](const auto& e) { return e.pubkey_hex == k; });
  };
  EXPECT_FALSE(has(keys[30]));
  EXPECT_TRUE(has(keys[0]));
  EXPECT_TRUE(has(newcomer));
  EXPECT_EQ(on_disk().size(), e2ee::kMaxTrustedControllers);
}

TEST_F(TrustedVault, EnrolmentNormalisesNameAndScopes) {
  auto v = open();
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "é";
  auto e = v.enroll("c", key, long_name, "", {}, kT0);
  ASSERT_TRUE(e);
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += "é";
  EXPECT_EQ(e->display_name, first64) << "characters, not bytes";
  EXPECT_EQ(e->allowed_scopes, e2ee::default_trusted_controller_scopes());
  EXPECT_EQ(e->allowed_scopes,
            (std::vector<std::string>{"desktop_view", "desktop_control", "terminal_exec", "file_transfer"}));
  EXPECT_EQ(v.enroll("c", key, " \t ", "", {}, kT0)->display_name, "Wevi Controller");
}

TEST_F(TrustedVault, OnlyValidCurvePointsCanBeEnrolled) {
  auto v = open();
  const std::string not_on_curve = "0200000000000000000000000000000000000000000000000000000000000000";
  for (const std::string& bad : {not_on_curve, key.substr(1), "zz" + key.substr(2), std::string()}) {
    EXPECT_FALSE(v.enroll("c", bad, "n", "p", {}, kT0)) << bad;
  }
  EXPECT_EQ(writes.count(), 0);
  EXPECT_TRUE(v.list_active(kT0).empty());
}

TEST_F(TrustedVault, SmallOrderKeysAreNeitherEnrolledNorTrusted) {
  auto v = open();
  for (const std::string& bad : wevi_test::small_order_key_hexes()) {
    EXPECT_FALSE(v.enroll("c", bad, "n", "p", {}, kT0)) << bad;
    EXPECT_FALSE(v.verify_and_touch(bad, kT0)) << bad;
  }
  EXPECT_EQ(writes.count(), 0);
  EXPECT_TRUE(v.list_active(kT0).empty());
  EXPECT_TRUE(enroll(v, key, kT0)) << "a generated key is still enrolled";
}

TEST_F(TrustedVault, RevokeByKeyOrControllerId) {
  auto v = open();
  const std::string k2 = wevi_test::fresh_pubkey_hex();
  const std::string k3 = wevi_test::fresh_pubkey_hex();
  ASSERT_TRUE(enroll(v, upper_case(key), kT0, "Phone"));
  ASSERT_TRUE(enroll(v, k2, kT0, "phone"));
  ASSERT_TRUE(enroll(v, k3, kT0, "tablet"));
  const int n = writes.count();
  EXPECT_TRUE(v.revoke("nothing-matches", kT0).empty());
  EXPECT_TRUE(v.revoke("   ", kT0).empty());
  EXPECT_EQ(writes.count(), n) << "a revoke that matches nothing writes nothing";
  EXPECT_EQ(v.revoke(" PHONE ", kT0), (std::vector<std::string>{key, k2}))
      << "every entry with that id, in any case, by its lower-case key";
  ASSERT_EQ(v.list_active(kT0).size(), 1u);
  EXPECT_EQ(v.revoke(upper_case(k3), kT0), std::vector<std::string>{k3});
  EXPECT_TRUE(v.list_active(kT0).empty());
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(TrustedVault, ClearAllNamesTheKeysAndWritesOnlyWhenThereWasSomething) {
  auto v = open();
  EXPECT_TRUE(v.clear_all(kT0).empty());
  EXPECT_EQ(writes.count(), 0);
  const std::string other = wevi_test::fresh_pubkey_hex();
  ASSERT_TRUE(enroll(v, upper_case(key), kT0));
  ASSERT_TRUE(enroll(v, other, kT0));
  EXPECT_EQ(v.clear_all(kT0), (std::vector<std::string>{key, other}));
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(TrustedVault, ExpirySaturatesAtTheLargestValue) {
  auto v = open();
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto e = enroll(v, key, max - 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->expires_at_ms, max);
  EXPECT_TRUE(v.verify_and_touch(key, max - 1));
}

TEST_F(TrustedVault, ListsMostRecentlyUsedFirstWithTiesInStoredOrder) {
  auto v = open();
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(wevi_test::fresh_pubkey_hex());
  ASSERT_TRUE(enroll(v, keys[0], kT0 + 10));
  ASSERT_TRUE(enroll(v, keys[1], kT0 + 30));
  ASSERT_TRUE(enroll(v, keys[2], kT0 + 10));
  ASSERT_TRUE(enroll(v, keys[3], kT0 + 20));
  std::vector<std::string> order;
  for (const auto& e : v.list_active(kT0 + 40)) order.push_back(e.pubkey_hex);
  EXPECT_EQ(order, (std::vector<std::string>{keys[1], keys[3], keys[0], keys[2]}));
}

TEST_F(TrustedVault, OneBadEntryKeepsTheRestAndTheFileIsKeptAside) {
  const TrustedControllerEntry good{
      .controller_id = "c",
      .pubkey_hex = key,
      .pubkey_fingerprint = e2ee::ed25519_pubkey_fingerprint(key),
      .display_name = "d",
      .platform = "linux",
      .allowed_scopes = {"desktop_view"},
      .created_at_ms = kT0,
      .last_used_at_ms = kT0,
      .expires_at_ms = kT0 + kLife,
  };
  std::string without_platform = wevi_proto::json::write_text(good);
  without_platform.replace(without_platform.find(R"("platform":"linux",)"), 19, "");
  const std::string list = "[" + without_platform + "," + wevi_proto::json::write_text(good) + "]";
  auto vkey = e2ee::load_or_create_local_vault_key(dir.path());
  ASSERT_TRUE(vkey);
  const std::string sealed = *e2ee::seal_secret_at_rest(vkey->span(), list);
  write_file(dir / "trusted_controllers.json", sealed);

  auto v = open();
  EXPECT_EQ(v.list_active(kT0), std::vector{good});
  EXPECT_EQ(file_text(dir / "trusted_controllers.json.corrupt"), sealed);
}

TEST_F(TrustedVault, PlainAndDamagedFiles) {
  const std::string plain = "[]";
  write_file(dir / "trusted_controllers.json", plain);
  EXPECT_TRUE(open().list_active(kT0).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "trusted_controllers.json.corrupt"));

  const std::string damaged = "enc:v1:00:00";
  write_file(dir / "trusted_controllers.json", damaged);
  auto v = open();
  EXPECT_TRUE(v.list_active(kT0).empty());
  EXPECT_EQ(file_text(dir / "trusted_controllers.json.corrupt"), damaged);
  ASSERT_TRUE(enroll(v, key, kT0));
  EXPECT_EQ(on_disk().size(), 1u) << "the next write replaces the damaged file";
  EXPECT_EQ(file_text(dir / "trusted_controllers.json.corrupt"), damaged);
}

TEST_F(TrustedVault, InMemoryVaultNeverTouchesTheDisk) {
  auto v = TrustedControllerVault::in_memory();
  ASSERT_TRUE(v.enroll("c", key, "n", "p", {}, kT0));
  EXPECT_TRUE(v.verify_and_touch(key, kT0 + 100'000));
  EXPECT_EQ(v.list_active(kT0).size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TrustedVault, PoisonedVaultAnswersAsEmpty) {
  auto v = open();
  ASSERT_TRUE(enroll(v, key, kT0));
  *writes.fail = true;
  EXPECT_FALSE(enroll(v, wevi_test::fresh_pubkey_hex(), kT0));
  *writes.fail = false;
  EXPECT_TRUE(v.list_active(kT0).empty());
  EXPECT_FALSE(v.verify_and_touch(key, kT0));
  EXPECT_TRUE(v.revoke(key, kT0).empty());
  EXPECT_TRUE(v.clear_all(kT0).empty());
  EXPECT_FALSE(enroll(v, key, kT0));
}

TEST_F(TrustedVault, LoadingFailsOnlyWithTheVaultKey) {
  write_file(dir / ".host_pin_master.key", "not a key");
  auto v = TrustedControllerVault::load_or_create(dir.path());
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find(".host_pin_master.key"), std::string::npos);
}

}  // namespace
