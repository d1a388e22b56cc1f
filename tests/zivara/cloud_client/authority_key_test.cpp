// The authority key: which keys are taken, where they are kept, and the fetch from the cloud.
#include <sys/stat.h>

#include <string>

#include "cloud_test_support.hpp"
#include "proto/json/record.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/relay_certs.hpp"

namespace {

using namespace wevi_zivara::cloud;
using wevi_test::CloudTest;
using wevi_test::TempDir;

const std::string kKeyA(64, 'a');
const std::string kKeyB = std::string(63, 'b') + "c";

TEST(CloudAuthorityKey, ValidKeysAreNormalizedAndKeptInMemoryAndInTheFile) {
  TempDir dir;
  init_cloud_authority_cache_dir(dir.path());
  set_trusted_cloud_authority_pubkey("  " + std::string(64, 'A') + "\n");
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kKeyA);
  const auto file = dir / "cloud_authority_pubkey.txt";
  EXPECT_EQ(wevi_test::file_text(file), kKeyA);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const std::string& bad : {std::string(63, 'b'), std::string(65, 'b'), std::string(63, 'b') + "g",
                                 std::string(63, 'b') + " ", std::string()}) {
    SCOPED_TRACE(bad);
    set_trusted_cloud_authority_pubkey(bad);
    EXPECT_EQ(trusted_cloud_authority_pubkey(), kKeyA);
    EXPECT_EQ(wevi_test::file_text(file), kKeyA);
  }
  set_trusted_cloud_authority_pubkey(std::nullopt);
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kKeyA);
}

TEST(CloudAuthorityKey, AttachingADirectoryLoadsItsKeyFile) {
  TempDir first, second, without;
  init_cloud_authority_cache_dir(first.path());
  set_trusted_cloud_authority_pubkey(kKeyA);
  wevi_test::write_file(second / "cloud_authority_pubkey.txt", " " + kKeyB + "\n");
  init_cloud_authority_cache_dir(second.path());
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kKeyB);
  EXPECT_EQ(wevi_test::file_text(second / "cloud_authority_pubkey.txt"), kKeyB);  // written back normalized
  init_cloud_authority_cache_dir(without.path());
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kKeyB);
  // The attached directory is now `without`: a new key goes there.
  set_trusted_cloud_authority_pubkey(kKeyA);
  EXPECT_EQ(wevi_test::file_text(without / "cloud_authority_pubkey.txt"), kKeyA);
  EXPECT_EQ(wevi_test::file_text(second / "cloud_authority_pubkey.txt"), kKeyB);
}

// Each write is a synced file renamed over the old one (a new inode): the key the file
// already holds is not written again, another one is.
TEST(CloudAuthorityKey, TheFileIsWrittenOnlyForAnotherKey) {
  TempDir dir;
  init_cloud_authority_cache_dir(dir.path());
  const auto file = dir / "cloud_authority_pubkey.txt";
  const auto inode = [&file] {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  set_trusted_cloud_authority_pubkey(kKeyA);
  const auto first = inode();
  ASSERT_NE(first, 0u);
  set_trusted_cloud_authority_pubkey(std::string(64, 'A'));
  EXPECT_EQ(inode(), first);
  set_trusted_cloud_authority_pubkey(kKeyB);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(wevi_test::file_text(file), kKeyB);
}

TEST(CloudAuthorityKey, AKeyFileThatCannotBeWrittenLeavesTheKeyInMemory) {
  TempDir dir;
  wevi_test::write_file(dir / "plain-file", "x");
  init_cloud_authority_cache_dir(dir / "plain-file" / "data");
  set_trusted_cloud_authority_pubkey(kKeyB);
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kKeyB);
}

TEST(CloudAuthorityKey, BeforeAnyDirectoryTheKeyIsHeldInMemoryOnly) {
  // A fresh process: no key and no directory yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        if (trusted_cloud_authority_pubkey()) std::_Exit(1);
        set_trusted_cloud_authority_pubkey(kKeyA);
        if (trusted_cloud_authority_pubkey() != kKeyA) std::_Exit(2);
        wevi_test::write_file(dir / "cloud_authority_pubkey.txt", kKeyB);
        init_cloud_authority_cache_dir(dir.path());
        std::_Exit(trusted_cloud_authority_pubkey() == kKeyB ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CloudAuthorityKey, ListingAndStandbyRecords) {
  using wevi_proto::json::read_text;
  auto listing = read_text<RelayNodesBody>(R"({"nodes":[]})");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "missing field `authority_pubkey_hex`");
  EXPECT_TRUE(read_text<RelayNodesBody>(R"({"authority_pubkey_hex":"k","nodes":[],"x":1})"));
  EXPECT_FALSE(read_text<RelayNodesBody>(R"({"authority_pubkey_hex":"k","authority_pubkey_hex":"k","nodes":[]})"));

  auto standby = read_text<StandbySelfHostedConfig>(R"({"ws_url":"wss://relay.example/ws"})");
  ASSERT_TRUE(standby);
  EXPECT_EQ(standby->room_id, "");
  EXPECT_FALSE(standby->access_token);
  EXPECT_EQ(read_text<StandbySelfHostedConfig>(R"({"room_id":"r"})").error().message, "missing field `ws_url`");
}

class AuthorityFetchTest : public CloudTest {};

TEST_F(AuthorityFetchTest, RepliesAndTheirTexts) {
  struct Case {
    const char* name;
    nlohmann::json script;  // empty: the fixture's own reply
    std::string want;       // the key, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"the fixture's key", nullptr, cloud_.authority_pubkey_hex(), true},
      {"taken as sent", {{"json", {{"authority_pubkey_hex", " Not A Key "}}}}, " Not A Key ", true},
      {"no key", {{"json", nlohmann::json::object()}}, "missing authority_pubkey_hex", false},
      {"a key that is no text", {{"json", {{"authority_pubkey_hex", 5}}}}, "missing authority_pubkey_hex", false},
      {"404",
       {{"status", 404}, {"json", {{"authority_pubkey_hex", "k"}}}},
       "authority pubkey status 404 Not Found",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.is_null()) {
      auto once = c.script;
      once["times"] = 1;
      ASSERT_TRUE(cloud_.reply("/v1/mesh/authority-pubkey", once));
    }
    auto cl = client();
    auto got = run(cl.fetch_authority_pubkey());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST_F(AuthorityFetchTest, BodyFaultsAndNoRetryOnTheDirectClient) {
  ASSERT_TRUE(cloud_.reply("/v1/mesh/authority-pubkey", {{"body", "not json"}, {"times", 1}}));
  auto cl = client();
  auto bad = run(cl.fetch_authority_pubkey());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("at line 1 column"), std::string::npos) << bad.error();

  use_proxy(cloud_.refusing_proxy());
  const auto before = cloud_.requests_for("/v1/mesh/authority-pubkey").size();
  auto refused = run(cl.fetch_authority_pubkey());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("fetch authority pubkey failed: ")) << refused.error();
  EXPECT_EQ(cloud_.requests_for("/v1/mesh/authority-pubkey").size(), before);
  EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
}

}  // namespace

TEST(CloudAuthorityKey, WithoutAKeyInMemoryTheCachedRelayListingsKeyIsTrusted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (trusted_cloud_authority_pubkey()) std::_Exit(1);
        wevi_proto::cloud::OfficialRelayNodeCert cert;
        cert.node_id = "n1";
        cert.ws_url = "wss://relay.example";
        official_relay_cert_cache().store("https://cloud.example", kKeyB, {cert}, wevi_zivara::rt::MonoTime{});
        if (trusted_cloud_authority_pubkey() != kKeyB) std::_Exit(2);
        set_trusted_cloud_authority_pubkey(kKeyA);  // a key in memory comes first
        std::_Exit(trusted_cloud_authority_pubkey() == kKeyA ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
