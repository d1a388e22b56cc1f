// The self-hosted relay list and the standby relay on disk: what loads, what
// a save writes (layout, sealed keys, mode), and the trusted authorities the
// two register along the way.
#include "zivara/cloud/relay/relay_stores.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "support/temp_files.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"

namespace wevi_zivara::cloud {
namespace {

using wevi_test::TempDir;

std::set<std::string> authorities_of(TrustedSelfHostedAuthorities& trusted) {
  return trusted.guarded().read([](const std::set<std::string>& s) { return s; }).value_or(std::set<std::string>{});
}

void poison(TrustedSelfHostedAuthorities& trusted) {
  (void)trusted.guarded().with([](std::set<std::string>&) { throw std::runtime_error("holder failed"); });
}

SelfHostedRelayNode relay(std::string id, std::string ws_url, std::optional<std::string> key = std::nullopt,
                          std::optional<std::string> pubkey = std::nullopt) {
  SelfHostedRelayNode r;
  r.id = std::move(id);
  r.name = "Relay " + ws_url;
  r.ws_url = std::move(ws_url);
  if (key) r.access_token = std::move(*key);
  r.server_pubkey_hex = std::move(pubkey);
  return r;
}

StandbySelfHostedConfig standby_at(std::string ws_url, std::string room = "",
                                   std::optional<std::string> key = std::nullopt) {
  return {std::move(ws_url), std::move(room), std::move(key)};
}

class RelayStoreFiles : public ::testing::Test {
 protected:
  TempDir dir;
  TrustedSelfHostedAuthorities trusted;
  std::filesystem::path list_path() const { return dir / kSelfHostedRelaysFileName; }
  std::filesystem::path standby_path() const { return dir / kStandbySelfHostedFileName; }
};

TEST_F(RelayStoreFiles, MissingListIsEmptyAndTrustsNothing) {
  EXPECT_TRUE(load_self_hosted_relays(dir.path(), trusted).empty());
  EXPECT_TRUE(authorities_of(trusted).empty());
}

TEST_F(RelayStoreFiles, DamagedListLoadsEmptyAndTrustsNothing) {
  const std::string good = R"({"id":"sh-1","name":"A","ws_url":"ws://10.1.1.1:9000/ws"})";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty array", "[]"},
      {"second element lacks name", "[" + good + R"(,{"id":"sh-2","ws_url":"ws://10.1.1.2"}])"},
      {"not JSON", "[" + good},
      {"an object, not an array", good},
      {"name of the wrong type", R"([{"id":"sh-1","name":5,"ws_url":"ws://10.1.1.1:9000"}])"},
      {"the same key twice", R"([{"id":"sh-1","name":"A","name":"B","ws_url":"ws://10.1.1.1:9000"}])"},
      {"text after the array", "[" + good + "] x"},
      {"not UTF-8", R"([{"id":"sh-1","name":"A)" + std::string("\xff") + R"(","ws_url":"ws://10.1.1.1:9000"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wevi_test::write_file(list_path(), c.text);
    EXPECT_TRUE(load_self_hosted_relays(dir.path(), trusted).empty());
    EXPECT_TRUE(authorities_of(trusted).empty());
  }
}

TEST_F(RelayStoreFiles, LoadReadsOptionalKeysAndRegistersAuthorities) {
  wevi_test::write_file(list_path(), R"([
    {"id":"sh-1","name":"Home","ws_url":"wss://Relay.Home.Example:8443/ws","access_token":null,"extra":[1,2]},
    {"id":"sh-2","name":"Lab","ws_url":"ws://192.168.5.9:9000","access_token":"plain-key","server_pubkey_hex":null},
    {"id":"sh-3","name":"Odd","ws_url":"ws:///no-authority"}
  ] )");
  auto relays = load_self_hosted_relays(dir.path(), trusted);
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0].id, "sh-1");
  EXPECT_FALSE(relays[0].access_token);
  EXPECT_FALSE(relays[0].server_pubkey_hex);
  ASSERT_TRUE(relays[1].access_token);
  EXPECT_EQ(relays[1].access_token->value, "plain-key");
  EXPECT_EQ(relays[2].ws_url, "ws:///no-authority");
  EXPECT_EQ(authorities_of(trusted), (std::set<std::string>{"relay.home.example:8443", "192.168.5.9:9000"}));
}

TEST_F(RelayStoreFiles, SaveWritesThePrettyLayoutPrivately) {
  const std::vector<SelfHostedRelayNode> relays = {
      relay("sh-1", "ws://10.0.0.7:9000/ws"),
      relay("sh-2", "wss://relay.example/\"q\\", std::nullopt, std::string(64, 'a')),
  };
  ASSERT_TRUE(save_self_hosted_relays(dir.path(), relays, trusted));
  EXPECT_EQ(wevi_test::file_text(list_path()),
            "[\n"
            "  {\n"
            "    \"id\": \"sh-1\",\n"
            "    \"name\": \"Relay ws://10.0.0.7:9000/ws\",\n"
            "    \"ws_url\": \"ws://10.0.0.7:9000/ws\",\n"
            "    \"access_token\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"sh-2\",\n"
            "    \"name\": \"Relay wss://relay.example/\\\"q\\\\\",\n"
            "    \"ws_url\": \"wss://relay.example/\\\"q\\\\\",\n"
            "    \"access_token\": null,\n"
            "    \"server_pubkey_hex\": \"" +
                std::string(64, 'a') +
                "\"\n"
                "  }\n"
                "]");
  struct stat st{};
  ASSERT_EQ(::stat(list_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_self_hosted_relays(dir.path(), trusted), relays);

  ASSERT_TRUE(save_self_hosted_relays(dir.path(), {}, trusted));
  EXPECT_EQ(wevi_test::file_text(list_path()), "[]");
}

TEST_F(RelayStoreFiles, UnknownKeysAreGoneAfterTheNextSave) {
  wevi_test::write_file(list_path(), R"([{"id":"sh-1","name":"A","ws_url":"ws://10.1.1.1","note":"x"}])");
  auto relays = load_self_hosted_relays(dir.path(), trusted);
  ASSERT_EQ(relays.size(), 1u);
  ASSERT_TRUE(save_self_hosted_relays(dir.path(), relays, trusted));
  EXPECT_EQ(wevi_test::file_text(list_path()).find("note"), std::string::npos);
}

TEST_F(RelayStoreFiles, AccessKeysAreSealedOnDiskAndPlainInMemory) {
  wevi_test::write_file(list_path(), R"([{"id":"sh-1","name":"A","ws_url":"ws://10.1.1.1","access_token":"k-123"}])");
  auto relays = load_self_hosted_relays(dir.path(), trusted);
  ASSERT_EQ(relays.size(), 1u);
  ASSERT_TRUE(save_self_hosted_relays(dir.path(), relays, trusted));
  ASSERT_TRUE(relays[0].access_token);
  EXPECT_EQ(relays[0].access_token->value, "k-123");  // the caller's record stays plain
  const std::string text = wevi_test::file_text(list_path());
  EXPECT_EQ(text.find("k-123"), std::string::npos);
  EXPECT_NE(text.find("\"access_token\": \"enc:v1:"), std::string::npos);

  auto again = load_self_hosted_relays(dir.path(), trusted);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].access_token);
  EXPECT_EQ(again[0].access_token->value, "k-123");
  // A second save keeps one sealed form, never a sealed sealed key.
  ASSERT_TRUE(save_self_hosted_relays(dir.path(), again, trusted));
  EXPECT_EQ(load_self_hosted_relays(dir.path(), trusted)[0].access_token->value, "k-123");
}

TEST_F(RelayStoreFiles, KeySealedUnderAnotherVaultLoadsAsNoKey) {
  TempDir other;
  auto foreign = vault::seal_pin(other.path(), "k-999");
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(vault::seal_pin(dir.path(), "make-this-vault"));  // this directory has a key of its own
  wevi_test::write_file(list_path(),
                        R"([{"id":"sh-1","name":"A","ws_url":"ws://10.1.1.1","access_token":")" + *foreign + R"("}])");
  auto relays = load_self_hosted_relays(dir.path(), trusted);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_FALSE(relays[0].access_token);
  EXPECT_EQ(authorities_of(trusted), std::set<std::string>{"10.1.1.1"});
}

TEST_F(RelayStoreFiles, FailedSavesKeepTheAuthoritiesAndTheOldFile) {
  // A file stands where the data directory should be made.
  wevi_test::write_file(dir / "blocker", "x");
  auto blocked = save_self_hosted_relays(dir / "blocker" / "data", {relay("sh-1", "ws://10.2.2.2:7000")}, trusted);
  EXPECT_FALSE(blocked);
  EXPECT_EQ(authorities_of(trusted), std::set<std::string>{"10.2.2.2:7000"});

  // The final name is a directory, so the rename over it fails.
  std::filesystem::create_directory(list_path());
  wevi_test::write_file(list_path() / "keep", "x");
  EXPECT_FALSE(save_self_hosted_relays(dir.path(), {relay("sh-2", "ws://10.3.3.3")}, trusted));
  EXPECT_EQ(wevi_test::file_text(list_path() / "keep"), "x");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(authorities_of(trusted).contains("10.3.3.3"));
}

TEST_F(RelayStoreFiles, PoisonedTrustedSetSkipsOnlyTheRegistration) {
  poison(trusted);
  ASSERT_TRUE(save_self_hosted_relays(dir.path(), {relay("sh-1", "ws://10.4.4.4")}, trusted));
  EXPECT_EQ(load_self_hosted_relays(dir.path(), trusted).size(), 1u);
  ASSERT_TRUE(save_standby_self_hosted(dir.path(), standby_at("ws://10.4.4.5", "r"), trusted));
  EXPECT_TRUE(load_standby_self_hosted(dir.path(), trusted));
  EXPECT_FALSE(trusted.contains_url("ws://10.4.4.4"));
}

TEST_F(RelayStoreFiles, StandbyRoundTripSealsTheKey) {
  const StandbySelfHostedConfig standby = standby_at("ws://10.9.9.9:9000/ws", "123456789", "room-key");
  ASSERT_TRUE(save_standby_self_hosted(dir.path(), standby, trusted));
  const std::string text = wevi_test::file_text(standby_path());
  EXPECT_TRUE(
      text.starts_with("{\n  \"ws_url\": \"ws://10.9.9.9:9000/ws\",\n  \"room_id\": \"123456789\",\n"
                       "  \"access_token\": \"enc:v1:"))
      << text;
  EXPECT_TRUE(text.ends_with("\"\n}"));
  EXPECT_EQ(text.find("room-key"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(standby_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TrustedSelfHostedAuthorities fresh;
  EXPECT_EQ(load_standby_self_hosted(dir.path(), fresh), standby);
  EXPECT_TRUE(fresh.contains_url("ws://10.9.9.9:9000/other"));

  ASSERT_TRUE(save_standby_self_hosted(dir.path(), standby_at("ws://10.9.9.9:9000/ws"), trusted));
  EXPECT_EQ(wevi_test::file_text(standby_path()),
            "{\n  \"ws_url\": \"ws://10.9.9.9:9000/ws\",\n  \"room_id\": \"\",\n  \"access_token\": null\n}");
}

TEST_F(RelayStoreFiles, StandbyFileReadingRules) {
  wevi_test::write_file(standby_path(), R"({"ws_url":"ws://10.6.6.6","access_token":"plain"})");
  auto standby = load_standby_self_hosted(dir.path(), trusted);
  ASSERT_TRUE(standby);
  EXPECT_EQ(standby->room_id, "");
  EXPECT_EQ(standby->access_token, "plain");
  EXPECT_TRUE(trusted.contains_url("ws://10.6.6.6"));

  TrustedSelfHostedAuthorities none;
  for (const char* text : {R"({"room_id":"1"})", "{", R"({"ws_url":"ws://10.7.7.7"} {})", ""}) {
    SCOPED_TRACE(text);
    wevi_test::write_file(standby_path(), text);
    EXPECT_FALSE(load_standby_self_hosted(dir.path(), none));
  }
  EXPECT_TRUE(authorities_of(none).empty());
}

TEST_F(RelayStoreFiles, ClearingRemovesTheFileButNotTheTrust) {
  clear_standby_self_hosted(dir.path());  // nothing there: no report, no effect
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  ASSERT_TRUE(save_standby_self_hosted(dir.path(), standby_at("ws://10.8.8.8:1"), trusted));
  clear_standby_self_hosted(dir.path());
  EXPECT_FALSE(std::filesystem::exists(standby_path()));
  EXPECT_FALSE(load_standby_self_hosted(dir.path(), trusted));
  EXPECT_TRUE(trusted.contains_url("ws://10.8.8.8:1"));
}

}  // namespace
}  // namespace wevi_zivara::cloud
