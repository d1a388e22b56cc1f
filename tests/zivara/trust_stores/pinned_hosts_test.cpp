#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "support/small_order_keys.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/vault_stores/store_test_util.hpp"

namespace e2ee = wevi_zivara::e2ee;
using wevi_test::file_text;
using wevi_test::write_file;

namespace {

const std::string kE1 = "HOST_IDENTITY_MISMATCH: 被控端未返回有效的 Ed25519 主机身份公钥";
const std::string kE4 = "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹冲突，已阻断连接";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class PinnedHosts : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "pinned_hosts.json"; }
  void load() { store.init(dir.path()); }

  wevi_test::TempDir dir;
  wevi_test::CountingWriter writes;
  e2ee::PinnedHostStore store{writes.writer()};
  const std::string key_a = wevi_test::fresh_pubkey_hex();
  const std::string key_b = wevi_test::fresh_pubkey_hex();
};

TEST_F(PinnedHosts, FirstContactPinsAndWritesTheSealedFile) {
  load();
  ASSERT_TRUE(store.verify_or_pin(" host-1 ", key_a));
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(store.get("host-1"), key_a);
  EXPECT_TRUE(file_text(file()).starts_with("enc:v1:"));
  EXPECT_EQ(wevi_test::open_store_file(dir.path(), "pinned_hosts.json"), fmt::format(R"({{"host-1":"{}"}})", key_a));
  EXPECT_EQ(wevi_test::file_mode(file()), 0600u);

  ASSERT_TRUE(store.verify_or_pin("host-1", key_a));
  EXPECT_EQ(writes.count(), 1) << "a known key is not written again";

  e2ee::PinnedHostStore reloaded;
  reloaded.init(dir.path());
  EXPECT_EQ(reloaded.get("host-1"), key_a);
  EXPECT_FALSE(reloaded.get("HOST-1")) << "host ids are compared exactly";
}

TEST_F(PinnedHosts, ChangedKeyIsRefusedWithBothFingerprints) {
  load();
  ASSERT_TRUE(store.verify_or_pin("host-1", key_a));
  auto refused = store.verify_or_pin("host-1", key_b);
  ASSERT_FALSE(refused);
  const std::string old_fp = e2ee::ed25519_pubkey_fingerprint(key_a);
  const std::string new_fp = e2ee::ed25519_pubkey_fingerprint(key_b);
  EXPECT_EQ(refused.error(),
            fmt::format("HOST_IDENTITY_MISMATCH: 设备 [host-1] 的本机公钥已发生异常变更（原指纹 {0} -> 现指纹 {1}），"
                        "疑似遭受中间人攻击或重装系统！如需重新信任请先移除旧保存设备。 "
                        "[HOST_KEY_CHANGED host=host-1 old={0} new={1}]",
                        old_fp, new_fp));
  EXPECT_EQ(store.get("host-1"), key_a) << "the pinned key stays";

  store.remove("host-1");
  EXPECT_TRUE(store.verify_or_pin("host-1", key_b)) << "after removal the new key is pinned";
  EXPECT_EQ(store.get("host-1"), key_b);
}

TEST_F(PinnedHosts, KeysArePinnedInLowerCaseAndMatchInEitherCase) {
  load();
  ASSERT_TRUE(store.verify_or_pin("h", "  " + upper(key_a) + "\n"));
  EXPECT_EQ(store.get("h"), key_a);
  EXPECT_TRUE(store.verify_or_pin("h", key_a));
  EXPECT_TRUE(store.verify_or_pin("h", upper(key_a)));
}

TEST_F(PinnedHosts, CheckOrderAndRefusals) {
  load();
  const std::string other_fp = e2ee::ed25519_pubkey_fingerprint(key_b);
  const std::string fp = e2ee::ed25519_pubkey_fingerprint(key_a);
  const std::string e2 =
      fmt::format("HOST_IDENTITY_MISMATCH: 被控设备公钥指纹不匹配（期望 {}，实际 {}），已自动阻断疑似中间人劫持连接！",
                  other_fp, fp);
  struct Case {
    std::string host;
    std::string presented;
    std::optional<std::string> expected;
    std::optional<std::string> error;  // none: success
    std::string_view why;
  };
  const Case cases[] = {
      {"h1", key_a.substr(1), std::nullopt, kE1, "63 hex digits"},
      {"h1", "g" + key_a.substr(1), std::nullopt, kE1, "a non-hex character"},
      {"", key_a.substr(1), std::nullopt, kE1, "the key is checked before the host id"},
      {"never-seen", key_a, upper(key_b), e2, "an expected key that differs, for a new host"},
      {"", key_a, key_b, e2, "an expected key is checked before the host id"},
      {"h2", key_a, std::string("0123456789"), std::nullopt, "an expected key of another length is ignored"},
      {"h3", key_a, std::string("   "), std::nullopt, "a blank expected key is ignored"},
      {"h4", key_a, upper(key_a), std::nullopt, "a matching expected key"},
      {"   ", key_a, std::nullopt, std::nullopt, "a blank host id succeeds"},
  };
  for (const Case& c : cases) {
    auto result = store.verify_or_pin(c.host, c.presented, c.expected);
    if (c.error) {
      ASSERT_FALSE(result) << c.why;
      EXPECT_EQ(result.error(), *c.error) << c.why;
    } else {
      EXPECT_TRUE(result) << c.why;
    }
  }
  EXPECT_FALSE(store.get("never-seen"));
  EXPECT_FALSE(store.get("   "));
  EXPECT_EQ(store.get("h2"), key_a);
}

TEST_F(PinnedHosts, SmallOrderAndOffCurveKeysAreNeverPinned) {
  load();
  std::vector<std::string> bad = wevi_test::small_order_key_hexes();
  bad.push_back("02" + std::string(62, '0'));  // y = 2 is not on the curve
  for (const std::string& key : bad) {
    auto result = store.verify_or_pin("h-" + key, key);
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error(), kE1) << key;
    EXPECT_FALSE(store.get("h-" + key)) << key;
  }
  EXPECT_EQ(writes.count(), 0);
  EXPECT_TRUE(store.verify_or_pin("h", key_a));
  EXPECT_EQ(store.get("h"), key_a);
}

TEST_F(PinnedHosts, BeforeLoadingEveryCheckPassesAndNothingIsPinned) {
  EXPECT_TRUE(store.verify_or_pin("h", key_a));
  EXPECT_TRUE(store.verify_or_pin("h", key_b));
  EXPECT_FALSE(store.get("h"));
  store.remove("h");
  EXPECT_EQ(writes.count(), 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PinnedHosts, PlainFileIsReadAndWrittenSealedAfterTheNextChange) {
  write_file(file(), fmt::format(R"({{" h1 ":" {} ","h2":"{}"}})", upper(key_a), key_b));
  load();
  EXPECT_EQ(store.get("h1"), key_a);
  EXPECT_EQ(store.get("h2"), key_b);
  EXPECT_FALSE(std::filesystem::exists(dir / "pinned_hosts.json.corrupt"));
  store.remove("h2");
  EXPECT_TRUE(file_text(file()).starts_with("enc:v1:"));
  EXPECT_EQ(wevi_test::open_store_file(dir.path(), "pinned_hosts.json"), fmt::format(R"({{"h1":"{}"}})", key_a));
}

TEST_F(PinnedHosts, BadMembersAreDroppedAndTheFileIsKeptAside) {
  const std::string original = fmt::format(R"({{"good":"{}","short":"abc","":"{}","number":5}})", key_a, key_b);
  write_file(file(), original);
  load();
  EXPECT_EQ(store.get("good"), key_a);
  EXPECT_FALSE(store.get("short"));
  EXPECT_FALSE(store.get("number"));
  EXPECT_EQ(file_text(file()), original) << "loading does not rewrite the file";
  EXPECT_EQ(file_text(dir / "pinned_hosts.json.corrupt"), original);
  EXPECT_EQ(wevi_test::file_mode(dir / "pinned_hosts.json.corrupt"), 0600u);
}

TEST_F(PinnedHosts, UnopenableOrMalformedFilesStartEmptyAndAreKeptAside) {
  wevi_test::TempDir other;
  auto other_key = e2ee::load_or_create_local_vault_key(other.path());
  ASSERT_TRUE(other_key);
  auto sealed_elsewhere = e2ee::seal_secret_at_rest(other_key->span(), fmt::format(R"({{"h":"{}"}})", key_a));
  ASSERT_TRUE(sealed_elsewhere);
  for (const std::string& content : {*sealed_elsewhere, std::string("{\"h\":")}) {
    wevi_test::TempDir data;
    write_file(data / "pinned_hosts.json", content);
    e2ee::PinnedHostStore s;
    s.init(data.path());
    EXPECT_FALSE(s.get("h"));
    EXPECT_TRUE(s.verify_or_pin("h", key_b)) << "the table starts empty";
    EXPECT_EQ(file_text(data / "pinned_hosts.json.corrupt"), content);
  }
}

TEST_F(PinnedHosts, RemovingAnUnknownHostWritesNothing) {
  load();
  ASSERT_TRUE(store.verify_or_pin("h", key_a));
  store.remove("other");
  store.remove("  ");
  EXPECT_EQ(writes.count(), 1);
  store.remove(" h ");
  EXPECT_EQ(writes.count(), 2);
  EXPECT_FALSE(store.get("h"));
}

TEST_F(PinnedHosts, FailedWriterPoisonsTheStoreAndChecksFailClosed) {
  load();
  ASSERT_TRUE(store.verify_or_pin("known", key_a));
  *writes.fail = true;
  auto first = store.verify_or_pin("new", key_b);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kE4);
  *writes.fail = false;
  EXPECT_FALSE(store.get("known")) << "a poisoned store finds nothing";
  auto known = store.verify_or_pin("known", key_a);
  ASSERT_FALSE(known) << "no key passes unchecked";
  EXPECT_EQ(known.error(), kE4);
  EXPECT_TRUE(store.verify_or_pin("", key_a)) << "the steps before the table still apply";
}

TEST_F(PinnedHosts, RacingFirstContactsPinOneKey) {
  load();
  for (int round = 0; round < 20; ++round) {
    const std::string host = "race-" + std::to_string(round);
    std::array<std::string, 2> keys{key_a, key_b};
    std::array<bool, 2> ok{};
    std::array<std::string, 2> errors;
    std::thread t0([&] {
      auto r = store.verify_or_pin(host, keys[0]);
      ok[0] = r.has_value();
      if (!r) errors[0] = r.error();
    });
    std::thread t1([&] {
      auto r = store.verify_or_pin(host, keys[1]);
      ok[1] = r.has_value();
      if (!r) errors[1] = r.error();
    });
    t0.join();
    t1.join();
    ASSERT_NE(ok[0], ok[1]) << "exactly one key wins";
    const int winner = ok[0] ? 0 : 1;
    EXPECT_EQ(store.get(host), keys[winner]);
    EXPECT_TRUE(errors[1 - winner] == kE4 || errors[1 - winner].find("HOST_KEY_CHANGED") != std::string::npos);
  }
}

}  // namespace
