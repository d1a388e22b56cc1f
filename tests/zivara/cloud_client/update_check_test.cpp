// The update checks against the fixture cloud: the release reply and its fields, the OTA
// manifest's branches, the fall-back to the plain check and the change-log entry.
#include <string>

#include "cloud_test_support.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"

namespace {

using namespace wevi_zivara::cloud;
using wevi_proto::cloud::ClientOtaManifestResponse;
using wevi_proto::cloud::OtaArtifactKind;
using wevi_proto::cloud::PublicChangelogEntry;
using wevi_proto::cloud::SignedClientOtaArtifact;
using wevi_test::CloudTest;

// These paths serve twice: a test scripts the fixture's reply under one, then counts or reads the
// logged requests under the same one.
constexpr const char* kLatest = "/v1/releases/latest";
constexpr const char* kManifest = "/v1/releases/ota-manifest";
constexpr const char* kChangelogs = "/v1/public/changelogs";

// Goes through the production JSON writer and parses the text back, so a scripted reply has the
// field names and omitted fields that the real serialiser gives, not a hand-kept copy of them.
template <class T>
nlohmann::json as_json(const T& v) {
  return nlohmann::json::parse(wevi_proto::json::write_text(v));
}

// The URL ends in a bare "a" on purpose of the checks below: file names expected in the view have
// to come from kind, product, platform and version, not from the URL.
SignedClientOtaArtifact artifact(OtaArtifactKind kind, std::string version) {
  SignedClientOtaArtifact a;
  a.product = "wevi-remote";
  a.kind = kind;
  a.platform = "linux-x64";
  a.version = std::move(version);
  a.download_url = "https://dl.example/a";
  a.sha256_hex = std::string(64, 'e');
  a.file_size_bytes = 4096;
  return a;
}

// Initialises by position, so a field added or moved in PublicChangelogEntry shifts these values.
// The fourth one is the title, read back as title_zh.
PublicChangelogEntry entry(std::string version, std::string title) {
  return {std::move(version), "2026-01-01", "wevi-remote", std::move(title), "", {}, {}};
}

class UpdateCheckTest : public CloudTest {
 protected:
  // Both settings are process-wide, and the constructor runs again for each test. The views'
  // native_version and null active_ui_version depend on them.
  UpdateCheckTest() {
    wevi_proto::policy::register_native_build_version("0.1.8.65");
    wevi_proto::policy::set_active_ota_ui_version(std::nullopt);
  }
  std::expected<AppUpdateCheckView, std::string> plain(std::string current = "0.1.8.65") {
    auto c = client();
    return run(c.check_latest_release("wevi-remote", "linux-x64", current));
  }
  // Native and effective version are the same here and 5 is the IPC ABI; all three show up in the
  // manifest query checked below.
  std::expected<AppUpdateCheckView, std::string> smart(bool use_manifest = true) {
    auto c = client();
    return run(c.check_smart_app_update("wevi-remote", "linux-x64", "0.1.8.65", "0.1.8.65", 5, use_manifest));
  }
  // With times 1 the script answers a single request, so a reply can't leak into the next step;
  // later requests get the fixture's own answer.
  bool latest(nlohmann::json body) { return cloud_.reply(kLatest, {{"json", std::move(body)}, {"times", 1}}); }
  bool manifest(const ClientOtaManifestResponse& m) {
    return cloud_.reply(kManifest, {{"json", as_json(m)}, {"times", 1}});
  }
  // Leaves the artifacts and the full version and URL unset, so each test adds just what its
  // branch needs.
  static ClientOtaManifestResponse base_manifest(std::string action) {
    ClientOtaManifestResponse m;
    m.product = "wevi-remote";
    m.platform_slot = "linux-x64";
    m.authority_pubkey_hex = std::string(64, 'f');
    m.recommended_action = std::move(action);
    return m;
  }
};

TEST_F(UpdateCheckTest, ReleaseReplyFields) {
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string current;
    bool has_update;
    std::string download_url;
    std::uint64_t size;
    bool major;
  };
  // The primary mirror stands second, so code that simply took the first would return "A" instead
  // of "B".
  const nlohmann::json mirrors = nlohmann::json::array({{{"url", "A"}}, {{"url", "B"}, {"primary", true}}});
  const Case cases[] = {
      {"blank downloadUrl, primary mirror",
       {{"version", "v1.2.3"}, {"downloadUrl", "  "}, {"mirrors", mirrors}},
       "1.2.2.9",
       true,
       "B",
       0,
       true},
      {"first mirror",
       {{"version", "1.2"}, {"mirrors", {{{"url", "A"}}, {{"url", "B"}}}}},
       "1.2.0.0",
       false,
       "A",
       0,
       false},
      {"nothing to download", {{"version", "9.0"}, {"downloadUrl", nullptr}}, "1.0", true, "", 0, true},
      {"bytes win over megabytes",
       {{"version", "1.2.3-beta"}, {"fileSizeBytes", 0}, {"fileSizeMb", 5}},
       "1.2.3",
       false,
       "",
       0,
       false},
      {"megabytes", {{"version", "a word"}, {"fileSizeMb", 3}}, "1.0", false, "", 3145728, false},
      {"build number only", {{"version", "0.1.8.70"}}, "0.1.8.65", true, "", 0, false},
      {"new baseline", {{"version", "0.1.9"}}, "0.1.8.65", true, "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(latest(c.body));
    auto v = plain(c.current);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->has_update, c.has_update);
    EXPECT_EQ(v->update_mode, c.has_update ? "full_installer" : "none");
    // The offered version is shown as the server wrote it, so "v1.2.3" keeps its prefix although
    // the comparison ignores it. The lookup is on a const object, so every row must have a version
    // key.
    EXPECT_EQ(v->latest_version, c.body["version"].get<std::string>());
    EXPECT_EQ(v->current_version, c.current);
    EXPECT_EQ(v->download_url, c.download_url);
    EXPECT_EQ(v->file_size_bytes, c.size);
    EXPECT_EQ(v->is_major_baseline_update, c.major);
    // Comes from the registered build, not from the version passed in: rows with current "1.0"
    // still expect 0.1.8.65.
    EXPECT_EQ(v->native_version, "0.1.8.65");
    EXPECT_EQ(v->authority_pubkey_hex, "");
  }
}

TEST_F(UpdateCheckTest, ReleaseFaults) {
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string want;  // prefix
  };
  // The wanted text stops where the JSON library's wording may begin; the negative size row checks
  // only the common parse prefix.
  const Case cases[] = {
      {"no version", {{"json", {{"fileName", "x"}}}}, "解析更新信息失败: missing field `version`"},
      {"mirror without url",
       {{"json", {{"version", "1"}, {"mirrors", {{{"primary", true}}}}}}},
       "解析更新信息失败: missing field `url`"},
      {"sha256 null", {{"json", {{"version", "1"}, {"sha256", nullptr}}}}, "解析更新信息失败: invalid type: null"},
      {"negative size", {{"json", {{"version", "1"}, {"fileSizeBytes", -1}}}}, "解析更新信息失败: "},
      {"503", {{"status", 503}}, "检查更新返回状态 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto once = c.script;
    once["times"] = 1;
    ASSERT_TRUE(cloud_.reply(kLatest, once));
    auto v = plain();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with(c.want)) << v.error();
  }
  // A refused connection has its own prefix, distinct from a bad status and from an unreadable
  // body.
  auto down = client(cloud_.refused_base_url());
  auto v = run(down.check_latest_release("wevi-remote", "linux-x64", "1.0"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("检查更新失败: ")) << v.error();
}

TEST_F(UpdateCheckTest, TheSmartCheckFallsBackToThePlainOne) {
  // The fixture has no manifest (404).
  ASSERT_TRUE(latest({{"version", "0.1.9"}, {"downloadUrl", "https://dl.example/full"}}));
  auto v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->update_mode, "full_installer");
  EXPECT_EQ(v->authority_pubkey_hex, "");
  EXPECT_EQ(v->download_url, "https://dl.example/full");

  // When both requests fail, the caller sees the plain check's error, the same text as in the 503
  // row above.
  ASSERT_TRUE(cloud_.reply(kManifest, {{"status", 503}, {"times", 1}}));
  ASSERT_TRUE(cloud_.reply(kLatest, {{"status", 503}, {"times", 1}}));
  auto both = smart();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "检查更新返回状态 503 Service Unavailable");

  // The count is taken first because the two earlier smart checks already logged manifest
  // requests; with the manifest switched off it must not grow.
  const auto manifests = cloud_.requests_for(kManifest).size();
  auto without = smart(false);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(cloud_.requests_for(kManifest).size(), manifests);
  // Comparing the whole string pins the parameter names and their order as well as the values.
  const auto q = cloud_.requests_for(kManifest).front()["query"].get<std::string>();
  EXPECT_EQ(q, "product=wevi-remote&platform=linux-x64&native_version=0.1.8.65&effective_version=0.1.8.65&ipc_abi=5");
}

TEST_F(UpdateCheckTest, ManifestBranches) {
  auto ui = base_manifest("ui_hot");
  // The two versions differ so the test can tell which one is offered: for ui_hot the bundle's
  // 1.4.0 is the latest version, though the core patch says 1.4.1. Both artifacts still travel in
  // the view.
  ui.ui_bundle = artifact(OtaArtifactKind::UiBundle, "1.4.0");
  ui.core_patch = artifact(OtaArtifactKind::CorePatch, "1.4.1");
  ASSERT_TRUE(manifest(ui));
  auto v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->update_mode, "ui_hot");
  EXPECT_TRUE(v->has_update);
  EXPECT_EQ(v->file_name, "ui-bundle-1.4.0.tar.gz");
  EXPECT_EQ(v->authority_pubkey_hex, std::string(64, 'f'));
  const std::string text = wevi_proto::json::write_text(*v);
  // Field order is checked on the raw text, since nlohmann::json sorts object keys when parsing
  // and would hide it.
  EXPECT_TRUE(text.starts_with(R"({"current_version":"0.1.8.65","latest_version":"1.4.0","has_update":true,)")) << text;
  const auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(j.contains("ota_ui_bundle"));
  EXPECT_TRUE(j.contains("ota_core_patch"));
  // Two kinds of empty: a missing change-log entry is left out of the JSON, while a missing active
  // UI version is written as null.
  EXPECT_FALSE(j.contains("target_changelog"));
  EXPECT_TRUE(j["active_ui_version"].is_null());

  auto core = base_manifest("core_silent");
  core.core_patch = artifact(OtaArtifactKind::CorePatch, "1.4.0");
  // The flag is taken over from the manifest here; the plain check works it out from the versions.
  core.is_major_baseline_update = true;
  ASSERT_TRUE(manifest(core));
  v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->update_mode, "core_silent");
  EXPECT_EQ(v->file_name, "wevi-remote-core-linux-x64-1.4.0");
  EXPECT_TRUE(v->is_major_baseline_update);
  EXPECT_FALSE(v->ota_ui_bundle);

  // An action without its artifact is downgraded to "none", even though the full version 2.0 is
  // newer than the running build.
  auto no_bundle = base_manifest("ui_hot");
  no_bundle.latest_full_version = "2.0";
  ASSERT_TRUE(manifest(no_bundle));
  v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->update_mode, "none");
  EXPECT_FALSE(v->has_update);
  EXPECT_EQ(v->latest_version, "2.0");

  auto full = base_manifest("full_installer");
  full.latest_full_version = "2.0";
  // An empty URL counts as no installer, so a newer version alone offers nothing.
  full.latest_full_url = "";
  ASSERT_TRUE(manifest(full));
  v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->has_update);
  EXPECT_EQ(v->update_mode, "none");

  auto unnamed = base_manifest("full_installer");
  unnamed.latest_full_url = "https://dl.example/f";
  ASSERT_TRUE(manifest(unnamed));
  v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->latest_version, "0.1.8.65");
  EXPECT_FALSE(v->has_update);
  EXPECT_EQ(v->download_url, "https://dl.example/f");
}

// The installer's signed record reaches the view from either answer, as it
// came; the install takes the installer from it alone.
TEST_F(UpdateCheckTest, TheInstallersSignedRecordIsCarriedIntoTheView) {
  const SignedClientOtaArtifact record = artifact(OtaArtifactKind::FullInstaller, "2.0");
  auto full = base_manifest("full_installer");
  full.latest_full_version = "2.0";
  full.latest_full_url = "https://dl.example/f";
  full.full_installer = record;
  ASSERT_TRUE(manifest(full));
  auto v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->update_mode, "full_installer");
  // Compares the whole record, so a field dropped or rewritten on the way to the view fails here.
  EXPECT_EQ(v->ota_full_installer, record);
  EXPECT_EQ(nlohmann::json::parse(wevi_proto::json::write_text(*v)).at("ota_full_installer"), as_json(record));

  ASSERT_TRUE(
      latest({{"version", "2.0"}, {"downloadUrl", "https://dl.example/f"}, {"signedInstaller", as_json(record)}}));
  v = plain();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->ota_full_installer, record);

  // Unsigned answers: no record, and none in the view's JSON.
  full.full_installer.reset();
  ASSERT_TRUE(manifest(full));
  v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->ota_full_installer);
  EXPECT_FALSE(nlohmann::json::parse(wevi_proto::json::write_text(*v)).contains("ota_full_installer"));
  // An explicit null is accepted as no record, unlike sha256, where null is a parse error.
  ASSERT_TRUE(latest({{"version", "2.0"}, {"downloadUrl", "https://dl.example/f"}, {"signedInstaller", nullptr}}));
  v = plain();
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->ota_full_installer);
}

TEST_F(UpdateCheckTest, TheChangeLogEntryOfTheOfferedVersion) {
  // The offered "V1.4.0" is matched after trimming and dropping the v in either case, and the
  // first hit in list order wins. "1.4" is passed over, as there is no zero padding here, so
  // "1.4.0 " is taken before "v1.4.0". The reply has no times limit, so a second request would be
  // answered too and only the count below would reveal it.
  ASSERT_TRUE(cloud_.reply(kChangelogs, {{"json",
                                          {{"items",
                                            {as_json(entry("1.4", "short")), as_json(entry("1.4.0 ", "blank")),
                                             as_json(entry("v1.4.0", "prefixed"))}}}}}));
  auto ui = base_manifest("ui_hot");
  ui.ui_bundle = artifact(OtaArtifactKind::UiBundle, "V1.4.0");
  ASSERT_TRUE(manifest(ui));
  auto v = smart();
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->target_changelog);
  EXPECT_EQ(v->target_changelog->title_zh, "blank");
  auto logged = cloud_.requests_for(kChangelogs);
  ASSERT_EQ(logged.size(), 1u);
  // The request names just the product; picking the entry for the version happens on the client.
  EXPECT_EQ(logged[0]["query"], "product=wevi-remote");

  // A manifest that names the entry itself causes no change-log request.
  ui.target_changelog = entry("1.4.0", "from the manifest");
  ASSERT_TRUE(manifest(ui));
  v = smart();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->target_changelog->title_zh, "from the manifest");
  EXPECT_EQ(cloud_.requests_for(kChangelogs).size(), 1u);
}

}  // namespace
