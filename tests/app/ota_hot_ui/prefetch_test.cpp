// The background prefetch against the cloud fixture's update manifest: an
// offered newer "ui_hot" bundle becomes active; anything else changes
// nothing; a cloud that never answers ends the task; no check before the delay.
#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/ota_hot_ui/cloud_support.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "app/ota_updater/ui_prefetch.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "support/io_loop.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace policy = wevi_proto::policy;
using namespace hot_ui_test;
using wevi_proto::cloud::SignedClientOtaArtifact;

constexpr const char* kManifest = "/v1/releases/ota-manifest";

// Adds a manifest reply and a zero-delay run to the cloud fixture, so a test scripts the answer
// with offer_manifest, calls prefetch, then checks the state file, the version registry and the
// request log.
class UiPrefetch : public HotUiCloudTest {
 protected:
  // The archive name is fixed because OtherAnswersChangeNothing counts requests for
  // /files/ui.tar.gz.
  SignedClientOtaArtifact bundle(const std::string& version) {
    return HotUiCloudTest::offer(sample_bundle(), "ui.tar.gz", version);
  }

  void offer_manifest(const std::string& action, const std::optional<SignedClientOtaArtifact>& a) {
    nlohmann::json manifest = {{"product", "wevi-remote"},
                               {"platform_slot", "linux-x64"},
                               {"authority_pubkey_hex", authority.pubkey_hex()},
                               {"recommended_action", action}};
    // The record goes through the project's own JSON writer and is parsed back, so it nests as an
    // object rather than as a quoted string. Without a record the key is left out altogether, not
    // set to null.
    if (a) manifest["ui_bundle"] = nlohmann::json::parse(wevi_proto::json::write_text(*a));
    ASSERT_TRUE(cloud.script({{"cmd", "reply"}, {"path", kManifest}, {"json", manifest}}));
  }

  void prefetch(const fs::path& data) {
    ota::UiPrefetchOptions options;
    options.delay = std::chrono::milliseconds(0);
    // The offered records are signed with the fixture's run-time key, so staging has to check them
    // against that key.
    options.staging.authority_key_override = authority.pubkey_hex();
    // Blocks until the coroutine has ended, so the checks after it see the final state.
    wevi_test::run_to_completion(ota::run_background_ui_ota_prefetch(cloud.base_url(), data, "linux-x64", options));
  }
};

TEST_F(UiPrefetch, OfferedNewerBundleBecomesActive) {
  wevi_test::TempDir data;
  offer_manifest("ui_hot", bundle("0.1.8.0070"));
  prefetch(data.path());
  // A freshly staged bundle has no previous good version, zero boot attempts, no confirmation and
  // an empty blacklist.
  EXPECT_EQ(ota::read_hot_ui_state(data / "hot_ui"),
            (ota::HotUiPersistedState{"0.1.8.0070", std::nullopt, 0, false, {}}));
  EXPECT_EQ(policy::active_ota_ui_version(), "0.1.8.0070");
  const auto asked = cloud.requests_for(kManifest);
  ASSERT_EQ(asked.size(), 1u);
  // The whole logged request is searched as text, so the order of the query parameters does not
  // matter.
  const std::string path = asked[0].dump();
  for (const char* part : {"product=wevi-remote", "linux-x64", "0.1.8.0065"})
    EXPECT_NE(path.find(part), std::string::npos) << path;
}

TEST_F(UiPrefetch, OtherAnswersChangeNothing) {
  struct Case {
    const char* name;
    std::string action;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"not newer than the shown version", "ui_hot", "0.1.8.0065"},
      {"ui_hot without a bundle", "ui_hot", std::nullopt},
      {"another mode with a bundle beside it", "core_silent", "0.1.8.0070"},
      {"no update", "none", "0.1.8.0070"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir data;
    // The cloud's log lasts across the loop, so the test compares counts before and after the run
    // instead of expecting zero.
    const std::size_t before = cloud.requests_for("/files/ui.tar.gz").size();
    offer_manifest(c.action, c.version ? std::optional(bundle(*c.version)) : std::nullopt);
    prefetch(data.path());
    EXPECT_FALSE(fs::exists(data / "hot_ui" / "state.json"));
    EXPECT_EQ(policy::active_ota_ui_version(), std::nullopt);
    EXPECT_EQ(cloud.requests_for("/files/ui.tar.gz").size(), before);
  }
}

TEST_F(UiPrefetch, CloudThatNeverAnswersEndsTheTask) {
  wevi_test::TempDir data;
  ASSERT_TRUE(cloud.script({{"cmd", "reply"}, {"path", kManifest}, {"mode", "never"}}));
  // Both release endpoints stay silent, so the check cannot finish early on an answer from either.
  ASSERT_TRUE(cloud.script({{"cmd", "reply"}, {"path", "/v1/releases/latest"}, {"mode", "never"}}));
  prefetch(data.path());  // returns: the client's own limits end the check
  EXPECT_FALSE(fs::exists(data / "hot_ui"));
}

TEST_F(UiPrefetch, NoCheckBeforeTheDelay) {
  wevi_test::TempDir data;
  offer_manifest("ui_hot", bundle("0.1.8.0070"));
  {
    // Leaving this scope destroys the io_context together with the coroutine still waiting in it.
    // The temporary directory is declared outside, so it outlives both.
    asio::io_context io;
    // No options are passed, so the default delay applies, and the 300 ms run ends well before it.
    asio::co_spawn(io, ota::run_background_ui_ota_prefetch(cloud.base_url(), data.path(), "linux-x64"), asio::detached);
    io.run_for(std::chrono::milliseconds(300));
  }  // the application closed before 5 s
  EXPECT_TRUE(cloud.requests_for(kManifest).empty());
  EXPECT_FALSE(fs::exists(data / "hot_ui"));
}

}  // namespace
