// The profile refresher and the authority key fetch, against the test cloud.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_cloud_support.hpp"
#include "support/io_loop.hpp"
#include "support/scoped_env.hpp"
#include "zivara/cloud/agent/profile_sync.hpp"
#include "zivara/cloud/client/authority_key.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
namespace cloud = wevi_zivara::cloud;
const std::string kProfilePath = "/v1/auth/profile";
const std::string kKeyPath = "/v1/mesh/authority-pubkey";

// Polls `cond` until it holds or the deadline passes.
template <class F>
bool within(F cond, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

nlohmann::json profile_json(const std::string& name, const std::string& avatar) {
  return {{"user_id", "u-1"},
          {"email", "u@example.test"},
          {"display_name", name},
          {"avatar", avatar},
          {"updated_at_ms", 1700000000000}};
}

TEST(RegisteredProfile, AnAnswerWithoutProfileWantsTheRefresherAndOneWithAProfileIsStored) {
  cloud::ProfileSlot empty;
  EXPECT_TRUE(cloud::take_registered_profile(empty, "", ""));
  EXPECT_EQ(empty.latest(), std::nullopt);
  EXPECT_EQ(empty.revision->load(), 0u);

  struct Case {
    std::string name, avatar;
  } cases[] = {{"Home", ""}, {"", "https://example.test/a.png"}, {"Desk", "a.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.avatar);
    cloud::ProfileSlot slot;
    EXPECT_FALSE(cloud::take_registered_profile(slot, c.name, c.avatar));
    EXPECT_EQ(slot.latest(), (cloud::AccountProfile{c.name, c.avatar}));
    EXPECT_EQ(slot.revision->load(), 1u);
  }
}

class ProfileRefresherTest : public CloudReportsTest {};

TEST_F(ProfileRefresherTest, OneRequestStoresWhatTheCloudAnswersOrNothingAtAll) {
  struct Case {
    const char* what;
    nlohmann::json reply;
    std::optional<cloud::AccountProfile> stored;
  } cases[] = {
      {"a profile", {{"json", profile_json("Desk", "a.png")}}, cloud::AccountProfile{"Desk", "a.png"}},
      {"an empty profile", {{"json", profile_json("", "")}}, cloud::AccountProfile{"", ""}},
      {"401", {{"status", 401}, {"json", {{"error", "unauthorized"}}}}, std::nullopt},
      {"500", {{"status", 500}}, std::nullopt},
      {"not a profile", {{"json", {{"display_name", "Desk"}}}}, std::nullopt},
      {"not JSON", {{"body", "<html>"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = c.reply;
    reply["times"] = 1;
    ASSERT_TRUE(cloud_.reply(kProfilePath, reply));
    const auto before = cloud_.requests_for(kProfilePath).size();
    cloud::ProfileSlot slot;
    const std::string token = random_token();
    run(cloud::refresh_profile_once(client(), token, slot));
    EXPECT_EQ(slot.latest(), c.stored);
    EXPECT_EQ(slot.revision->load(), c.stored ? 1u : 0u);
    const auto requests = cloud_.requests_for(kProfilePath);
    ASSERT_EQ(requests.size(), before + 1) << "one request, never a second one";
    EXPECT_EQ(requests.back()["headers"].value("authorization", ""), "Bearer " + token);
  }
}

TEST_F(ProfileRefresherTest, TheDetachedRefresherStoresOnItsOwn) {
  ASSERT_TRUE(cloud_.reply(kProfilePath, {{"json", profile_json("Studio", "")}, {"times", 1}}));
  cloud::ProfileSlot slot;
  cloud::spawn_profile_refresher(client(), random_token(), slot);
  ASSERT_TRUE(within([&] { return slot.revision->load() == 1; }));
  EXPECT_EQ(slot.latest(), (cloud::AccountProfile{"Studio", ""}));
}

// Where a check runs in a child process, it reports what went wrong on stderr.
#define CHILD_CHECK(cond, what)                     \
  do {                                              \
    if (!(cond)) {                                  \
      std::fprintf(stderr, "failed: %s\n", (what)); \
      ok = false;                                   \
    }                                               \
  } while (0)

// The trusted key is process-wide and cannot be forgotten: these run in a child process
// of their own that starts with no key.
bool authority_key_cases_hold() {
  bool ok = true;
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
  CloudFixture fixture;
  if (!fixture.started()) {
    std::fprintf(stderr, "the cloud fixture did not start\n");
    return false;
  }
  const std::string base = fixture.base_url();
  wevi_zivara::rt::Runtime runtime{1};

  // No key known: the fetch is started and pins the cloud's key, asked without credentials.
  CHILD_CHECK(!cloud::trusted_cloud_authority_pubkey(), "a fresh process knows no key");
  CHILD_CHECK(cloud::spawn_authority_key_fetch_if_unknown(runtime.executor(), base), "fetch started");
  CHILD_CHECK(within([&] { return cloud::trusted_cloud_authority_pubkey() == fixture.authority_pubkey_hex(); }),
              "the cloud's key pinned");
  auto requests = fixture.requests_for(kKeyPath);
  CHILD_CHECK(requests.size() == 1, "one key request");
  CHILD_CHECK(!requests.empty() && !requests[0]["headers"].contains("authorization"), "no credentials");
  // A key known: no fetch, no request.
  CHILD_CHECK(!cloud::spawn_authority_key_fetch_if_unknown(runtime.executor(), base), "no second fetch");
  CHILD_CHECK(fixture.requests_for(kKeyPath).size() == 1, "no second request");

  const std::string held(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  std::string lower = upper;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    nlohmann::json reply;
    std::string pinned;
  } cases[] = {
      {"upper case with blanks", {{"json", {{"authority_pubkey_hex", "  " + upper + "\n"}}}}, lower},
      {"63 digits", {{"json", {{"authority_pubkey_hex", std::string(63, 'b')}}}}, held},
      {"65 digits", {{"json", {{"authority_pubkey_hex", std::string(65, 'b')}}}}, held},
      {"not hex", {{"json", {{"authority_pubkey_hex", std::string(63, 'b') + "g"}}}}, held},
      {"a number", {{"json", {{"authority_pubkey_hex", 5}}}}, held},
      {"no key", {{"json", nlohmann::json::object()}}, held},
      {"status 503", {{"status", 503}, {"json", {{"authority_pubkey_hex", upper}}}}, held},
  };
  for (const auto& c : cases) {
    cloud::set_trusted_cloud_authority_pubkey(held);
    auto reply = c.reply;
    reply["times"] = 1;
    CHILD_CHECK(fixture.reply(kKeyPath, reply), c.what);
    run_to_completion(cloud::fetch_authority_key_once(base));
    CHILD_CHECK(cloud::trusted_cloud_authority_pubkey() == c.pinned, c.what);
  }
  return ok;
}

TEST(AuthorityKeyFetch, PinsTheCloudsKeyOnlyWhenNoneIsKnownAndOnlyA64DigitKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(authority_key_cases_hold() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wevi_test
