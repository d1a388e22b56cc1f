// Staging end to end: a record signed at run time by a test key, the archive
// served by the cloud fixture, `download_and_stage_ui_bundle` installing it
// into a temporary data directory; and the staging job's state transitions.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ota_hot_ui/cloud_support.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "app/ota_updater/ui_staging.hpp"
#include "proto/policy/runtime_version.hpp"
#include "support/io_loop.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace policy = wevi_proto::policy;
using namespace hot_ui_test;
using wevi_proto::cloud::SignedClientOtaArtifact;

// The events a handle received, in order.
struct Recorder {
  // Guards events while the emit callback appends and stages() reads. The tests read events
  // directly only after stage() has returned.
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  // The callback keeps a plain pointer to this recorder, so the recorder must outlive every use of
  // the handle. The tests meet this by running the staging to its end while the recorder is in
  // scope.
  std::shared_ptr<const ota::OtaAppHandle> handle() {
    auto h = std::make_shared<ota::OtaAppHandle>();
    h->emit = [this](std::string_view name, const std::string& payload) {
      EXPECT_EQ(name, "app-update-progress");
      std::lock_guard lock(mutex);
      // Parsing throws on malformed text, so a payload that is not JSON fails the test as well.
      events.push_back(nlohmann::json::parse(payload));
    };
    return h;
  }
  // The stages, with runs of "downloading" folded into one.
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string s = e.at("stage");
      // Progress events vary in number, so only repeated "downloading" entries are folded. For
      // example downloading, downloading, verifying, verifying gives downloading, verifying,
      // verifying, and an unexpected repeat of another stage still shows.
      if (out.empty() || out.back() != s || s != "downloading") out.push_back(s);
    }
    return out;
  }
};

class UiStaging : public HotUiCloudTest {
 protected:
  // Runs the whole download and installation and returns the installed version or the error text.
  // The key override makes staging check records against the fixture's own authority.
  std::expected<std::string, std::string> stage(const fs::path& data, const SignedClientOtaArtifact& a,
                                                std::shared_ptr<const ota::OtaAppHandle> app) {
    ota::UiStagingOptions options;
    options.authority_key_override = authority.pubkey_hex();
    return wevi_test::run_to_completion(
        ota::download_and_stage_ui_bundle(data, cloud.base_url(), "ignored", std::move(app), a, options));
  }
};

TEST_F(UiStaging, NewerBuildIsInstalledActiveAndUnconfirmed) {
  // The handle is optional: both rounds must install the same result, and only the first one
  // reports events.
  for (const bool with_handle : {true, false}) {
    SCOPED_TRACE(with_handle ? "with a handle" : "without a handle");
    // The registry lives outside the temporary directory and still holds the version from the
    // round before, so it is cleared to make each round start from the native build.
    policy::set_active_ota_ui_version(std::nullopt);
    wevi_test::TempDir data;
    // The version is offered with blanks and a leading v. The returned version, the folder name
    // and the state must all carry the plain 0.1.8.0070.
    const auto a = offer(sample_bundle(), with_handle ? "a" : "b", " v0.1.8.0070 ");
    Recorder rec;
    const auto got = stage(data.path(), a, with_handle ? rec.handle() : nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "0.1.8.0070");
    const fs::path hot_ui = data / "hot_ui";
    EXPECT_EQ(ota::read_hot_ui_state(hot_ui), (ota::HotUiPersistedState{"0.1.8.0070", std::nullopt, 0, false, {}}));
    Tree expected = sample_bundle();
    const auto installed = tree_of(hot_ui / "v0.1.8.0070");
    // Compares file by file instead of tree by tree, because staging adds ota-meta.json to the
    // folder. A missing file makes at() throw, which fails the test.
    for (const auto& [rel, content] : expected) EXPECT_EQ(installed.at(rel), content) << rel;
    const auto meta = nlohmann::json::parse(wevi_test::file_text(hot_ui / "v0.1.8.0070" / "ota-meta.json"));
    EXPECT_EQ(meta.at("version"), "0.1.8.0070");
    // The baseline is the first three parts of the version: 0.1.8.0070 gives 0.1.8.
    EXPECT_EQ(meta.at("baseline_semver"), "0.1.8");
    EXPECT_EQ(meta.at("required_ipc_abi"), 5);
    // The install time comes from the clock, so only a lower bound can be checked: it cannot
    // precede the moment the record was issued.
    EXPECT_GE(meta.at("installed_at_ms").get<std::uint64_t>(), a.issued_at_ms);
    EXPECT_EQ(policy::active_ota_ui_version(), "0.1.8.0070");
    EXPECT_TRUE(ota::is_installed_ui_dir_compatible(hot_ui, "0.1.8.0070", "0.1.8.0065"));
    // Nothing left in "updates" or as a staging folder.
    EXPECT_TRUE(fs::is_empty(data / "updates"));
    for (const auto& e : fs::directory_iterator(hot_ui))
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging")) << e.path();
    if (with_handle) {
      // A stage that is skipped, repeated or out of order fails here; only the number of progress
      // events is left open.
      EXPECT_EQ(rec.stages(), (std::vector<std::string>{"downloading", "verifying", "applying", "done"}));
      const auto& done = rec.events.back();
      EXPECT_EQ(done.at("version"), "0.1.8.0070");
      EXPECT_EQ(done.at("detail"), "热更新完成");
      EXPECT_EQ(done.at("total_bytes"), a.file_size_bytes);
      EXPECT_EQ(rec.events.front().at("detail"), "正在高速下载热更新资源包...");
    } else {
      EXPECT_TRUE(rec.events.empty());
    }
  }
}

TEST_F(UiStaging, RefusedRecordsAndBundles) {
  const std::string shown_native = "0.1.8.0065";
  // One refused offer. The error is compared as a prefix, downloads tells whether the archive may
  // be requested at all, and bad_signature has a default so that most rows can leave it out.
  struct Case {
    std::string name;
    std::string version;
    std::uint32_t abi;
    Tree tree;
    std::string error;
    bool downloads;
    bool bad_signature = false;
  };
  // The manifest is well formed but names a script that the bundle does not hold.
  Tree no_entry = sample_bundle();
  no_entry["wevi-ui-entry.json"] = R"({"entryJs":"missing.js"})";
  // A path leading out of the bundle is reported with the same text as a missing script.
  Tree unsafe_entry = sample_bundle();
  unsafe_entry["wevi-ui-entry.json"] = R"({"entryJs":"../index.html"})";
  Tree no_manifest = sample_bundle();
  no_manifest.erase("wevi-ui-entry.json");
  // Valid JSON without the required entryJs, so the failure comes from the missing field and not
  // from the syntax.
  Tree bad_manifest = sample_bundle();
  bad_manifest["wevi-ui-entry.json"] = R"({"cssFiles":[]})";
  const std::string downgrade = "OTA_DOWNGRADE_BLOCKED: 拒绝安装旧版或同版本前端热更包（当前 0.1.8.0065，目标 ";
  // The first six rows are refused on the record alone, before any download; the last four need
  // the unpacked bundle. 0.1.9.0001 is newer than 0.1.8.0065 but belongs to another baseline, so
  // it counts as incompatible and not as a downgrade.
  const std::vector<Case> cases = {
      {"same", "0.1.8.0065", 5, sample_bundle(), downgrade + "0.1.8.0065）", false},
      {"older", "0.1.8.0060", 5, sample_bundle(), downgrade + "0.1.8.0060）", false},
      {"line", "0.1.9.0001", 5, sample_bundle(), std::string(ota::kUiIncompatible), false},
      {"abi4", "0.1.8.0070", 4, sample_bundle(), std::string(ota::kUiIncompatible), false},
      {"unsafe-version", "0.1.8.70-/../../x", 5, sample_bundle(), std::string(ota::kUiIncompatible), false},
      {"signature", "0.1.8.0070", 5, sample_bundle(), "invalid client OTA Ed25519 signature", false, true},
      {"no-entry", "0.1.8.0070", 5, no_entry, "前端热更包入口脚本缺失", true},
      {"unsafe-entry", "0.1.8.0070", 5, unsafe_entry, "前端热更包入口脚本缺失", true},
      {"no-manifest", "0.1.8.0070", 5, no_manifest, "前端热更包缺少 wevi-ui-entry.json 入口清单", true},
      {"bad-manifest", "0.1.8.0070", 5, bad_manifest, "解析 wevi-ui-entry.json 失败: missing field `entryJs`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy::set_active_ota_ui_version(std::nullopt);
    wevi_test::TempDir data;
    auto a = offer(c.tree, c.name, c.version, c.abi);
    // The address is changed after signing. Since the signature covers it, the record no longer
    // verifies although version and ABI are acceptable.
    if (c.bad_signature) a.download_url += "?tampered";
    Recorder rec;
    const auto got = stage(data.path(), a, rec.handle());
    ASSERT_FALSE(got);
    // Only the beginning is compared, which leaves room for details after the expected text.
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    EXPECT_EQ(rec.stages().back(), "error");
    EXPECT_EQ(rec.events.back().at("detail"), got.error());
    // The case name is also the archive name, so requests are counted per case. Any number above
    // zero counts as a download.
    EXPECT_EQ(downloads(c.name) > 0, c.downloads);
    // The store is untouched: no state, no version or staging folder, no archive.
    EXPECT_FALSE(fs::exists(data / "hot_ui" / "state.json"));
    // How far a run got decides whether these folders exist. If they do, they must be empty.
    for (const char* folder : {"hot_ui", "updates"}) {
      if (fs::exists(data / folder)) {
        EXPECT_TRUE(fs::is_empty(data / folder)) << folder;
      }
    }
    EXPECT_EQ(policy::active_ota_ui_version(), std::nullopt);
  }
}

TEST_F(UiStaging, AnUnsafeArchiveLeavesNoStagingFolder) {
  wevi_test::TempDir data;
  const fs::path archive = crafted(dir.path(), "unsafe:../x");
  ASSERT_TRUE(cloud.script({{"cmd", "file"}, {"path", "/files/unsafe"}, {"source", archive.string()}}));
  // Starts from a valid record and then points its address, hash and size at the crafted archive,
  // so that the download passes its checks and the run reaches the unpacking step.
  auto a = offer(sample_bundle(), "placeholder", "0.1.8.0070");
  a.download_url = cloud.base_url() + "/files/unsafe";
  a.sha256_hex = wevi_test::sha256sum_hex(archive.string());
  a.file_size_bytes = fs::file_size(archive);
  // Signing has to come last, because the signature covers the fields changed above.
  a.signature_hex = authority.sign_hex(a.canonical_payload());
  const auto got = stage(data.path(), a, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "解压前端热更包失败: unsafe tar entry path rejected: '../x'");
  EXPECT_TRUE(fs::is_empty(data / "hot_ui"));
  EXPECT_TRUE(fs::is_empty(data / "updates"));
}

TEST(UiStagingJob, StateTransitions) {
  struct Case {
    const char* name;
    ota::HotUiPersistedState before;
    ota::HotUiPersistedState after;
  };
  // A confirmed active version becomes the previous good one. An unconfirmed one is dropped, since
  // it has not proved that it boots: with 0.1.8.0068 unconfirmed, 0.1.8.0066 stays as the
  // fallback. Restaging 0.1.8.0070 over itself also keeps 0.1.8.0066, as otherwise active and
  // fallback would name the same folder. Staging a blacklisted version removes all its entries,
  // including duplicates.
  const Case cases[] = {
      {"fresh store", {}, {"0.1.8.0070", std::nullopt, 0, false, {}}},
      {"confirmed bundle becomes previous good",
       {"0.1.8.0068", "0.1.8.0066", 0, true, {}},
       {"0.1.8.0070", "0.1.8.0068", 0, false, {}}},
      {"unconfirmed bundle keeps the old previous good",
       {"0.1.8.0068", "0.1.8.0066", 2, false, {}},
       {"0.1.8.0070", "0.1.8.0066", 0, false, {}}},
      {"same version, confirmed: previous good kept, unconfirmed again",
       {"0.1.8.0070", "0.1.8.0066", 0, true, {}},
       {"0.1.8.0070", "0.1.8.0066", 0, false, {}}},
      {"blacklisted version taken off",
       {std::nullopt, std::nullopt, 0, false, {"0.1.8.0070", "0.1.8.0001", "0.1.8.0070"}},
       {"0.1.8.0070", std::nullopt, 0, false, {"0.1.8.0001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir dir;
    const fs::path hot_ui = dir / "hot_ui";
    ASSERT_TRUE(ota::save_hot_ui_state(hot_ui, c.before));
    write_tree(dir / "old", {{"stale.txt", "old files"}});
    // Saving the state may already have made this folder; an existing one is accepted. The rename
    // below needs the parent to exist.
    fs::create_directories(hot_ui);
    fs::rename(dir / "old", hot_ui / "v0.1.8.0070");  // an earlier copy of the same version
    write_tree(dir / "src", sample_bundle());
    const fs::path archive = gnu_tar(dir / "src", dir / "ui.tar.gz", "ustar");
    // Calls the job directly, without a record, signature or download, so the result depends only
    // on the state and the archive.
    const auto got = ota::run_ui_staging_job(hot_ui, archive, "0.1.8.0070", "0.1.8", 5, 1234);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(ota::read_hot_ui_state(hot_ui), c.after);
    // The earlier folder must be replaced, not merged: a file that only the old copy had may not
    // survive.
    EXPECT_FALSE(fs::exists(hot_ui / "v0.1.8.0070" / "stale.txt"));
    EXPECT_TRUE(fs::exists(hot_ui / "v0.1.8.0070" / "assets" / "main.js"));
    // The job removes the archive once it is installed.
    EXPECT_FALSE(fs::exists(archive));
  }
}

TEST(UiStagingJob, BadArchivesLeaveNoStagingFolderAndTheStoreUntouched) {
  // The name also selects the archive that crafted() builds, so changing it changes the test
  // input.
  struct Case {
    const char* name;
    std::string reader_text;
  };
  const Case cases[] = {
      {"unsafe:../x", "unsafe tar entry path rejected: '../x'"},
      {"symlink", "symlinks/hardlinks prohibited in UI bundle: 'link'"},
      {"files2049", "UI bundle exceeds maximum allowed file count"},
      {"size48plus1", "extracted UI archive exceeds 48 MiB safety ceiling"},
      {"cut_payload", "truncated tar entry payload"},
      {"only_dirs", "UI bundle tar archive contained zero files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir dir;
    const fs::path hot_ui = dir / "hot_ui";
    // The attempt count is 1 rather than 0, so that a failed job which reset the counter would be
    // noticed.
    const ota::HotUiPersistedState before{"0.1.8.0068", std::nullopt, 1, false, {}};
    ASSERT_TRUE(ota::save_hot_ui_state(hot_ui, before));
    const fs::path archive = crafted(dir.path(), c.name);
    const auto got = ota::run_ui_staging_job(hot_ui, archive, "0.1.8.0070", "0.1.8", 5, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "解压前端热更包失败: " + c.reader_text);
    // The expected text is read from the same file, so this line checks that state.json is the
    // only file left. The next line checks its content.
    EXPECT_EQ(tree_of(hot_ui), (Tree{{"state.json", wevi_test::file_text(hot_ui / "state.json")}}));
    EXPECT_EQ(ota::read_hot_ui_state(hot_ui), before);
  }
}

TEST(UiStagingJob, LoopbackBaseAddresses) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case c : {Case{"http://127.0.0.1:8080", true},
                       {"http://localhost", true},
                       {"https://localhost/x", true},
                       {"http://user@127.0.0.1:1/", true},
                       {"https://localhost.example.net", false},
                       {"https://127.0.0.1.example.net", false},
                       {"https://api.example.net/?h=localhost", false},
                       {"https://example.net/127.0.0.1", false},
                       {"http://LOCALHOST", false}}) {
    EXPECT_EQ(ota::is_loopback_cloud_base(c.url), c.loopback) << c.url;
  }
}

}  // namespace
