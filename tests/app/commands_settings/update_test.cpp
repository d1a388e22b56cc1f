// The update commands: which cloud is asked, the reuse of a check, the three
// install paths against the test cloud with records signed by a key made
// here, the refusals that never fall back to an installer, the installer's
// signed record, file name, mode and hand-over to a recording `xdg-open`.
#include <sys/stat.h>

#include "app/commands/settings/update_commands.hpp"
#include "app/ota_updater/ota_test.hpp"
#include "proto/policy/runtime_version.hpp"
#include "settings_test.hpp"
#include "support/temp_files.hpp"
#include "zivara/rt/clock.hpp"

namespace {

using namespace wevi_test::settings_commands;
namespace fs = std::filesystem;
namespace ota = wevi_test::ota;
using wevi_zivara::cloud::AppUpdateCheckView;

// Outlives every stage (the state holds a pointer to it).
wevi_zivara::rt::ManualClock& test_clock() {
  static auto* clock = new wevi_zivara::rt::ManualClock();
  return *clock;
}

constexpr std::string_view kManifest = "/v1/releases/ota-manifest";
constexpr std::string_view kLatest = "/v1/releases/latest";

class UpdateCommands : public SettingsTest {
 protected:
  void SetUp() override {
    bin = stage.root() / "bin";
    fs::create_directories(bin);
    opened = stage.root() / "opened";
    fs::create_directories(opened);
    // Records each call in a file of its own: the argument count, then each argument on a line.
    write_file(bin / "xdg-open", "#!/bin/sh\nf='" + opened.string() +
                                     "'/$$\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$f.tmp\" "
                                     "&& mv \"$f.tmp\" \"$f\"\n");
    fs::permissions(bin / "xdg-open", static_cast<fs::perms>(0755));
    env_vars.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
    target = stage.root() / "installed" / "wevi-remote";
    fs::create_directories(target.parent_path());
    write_file(target, "old program");
    stage.use_clock(test_clock());
    SettingsTest::SetUp();
  }
  void adjust(commands::SettingsEnv& s) override {
    s.update.official_bases = {cloud.base_url(), "https://control.example.test", "https://web.example.test"};
    s.update.authority_key_override = authority.pubkey_hex();
    s.update.download.connect_timeout = std::chrono::milliseconds(3000);
    s.update.download.read_timeout = std::chrono::milliseconds(5000);
    s.update.core_patch.target = target;
    s.update.core_patch.start_program = [this](const fs::path& p) { started.push_back(p); };
  }

  std::string url_of(const std::string& path) { return cloud.base_url() + path; }
  // `bytes` served at `path` (mode as the file route takes it).
  void serve(const std::string& path, const ota::Bytes& bytes, const std::string& mode = "ranges") {
    const fs::path source = stage.root() / ("served" + std::to_string(served++));
    ota::write_file(source, bytes);
    ASSERT_TRUE(cloud.script({{"cmd", "file"}, {"path", path}, {"source", source.string()}, {"mode", mode}}));
  }
  // The next `times` manifest requests answered with `body`.
  void manifest(const json& body, int times = 1) {
    ASSERT_TRUE(cloud.reply(std::string(kManifest), {{"json", body}, {"times", times}}));
  }
  json core_manifest(const wevi_proto::cloud::SignedClientOtaArtifact& a) {
    return {{"product", "wevi-remote"},
            {"platform_slot", "linux-x64"},
            {"authority_pubkey_hex", "00"},
            {"recommended_action", "core_silent"},
            {"core_patch", json::parse(wevi_proto::json::write_text(a))}};
  }
  // The installer `bytes` at `url`, signed by the test authority.
  wevi_proto::cloud::SignedClientOtaArtifact installer_record(const std::string& url, const ota::Bytes& bytes) {
    auto a = authority.artifact(url, bytes, wevi_proto::cloud::OtaArtifactKind::FullInstaller);
    a.version = "9.0.0";
    return authority.sign(a);
  }
  // A manifest offering the installer at `url` in its plain fields, with
  // `record` as its signed record (none: an unsigned answer).
  json installer_manifest(const std::string& url, const ota::Bytes& bytes, const std::string& file_name,
                          const std::optional<wevi_proto::cloud::SignedClientOtaArtifact>& record) {
    json m = {{"product", "wevi-remote"},
              {"platform_slot", "linux-x64"},
              {"authority_pubkey_hex", ""},
              {"recommended_action", "full_installer"},
              {"latest_full_version", "9.0.0"},
              {"latest_full_url", url},
              {"latest_full_sha256", ota::sha256_hex(bytes)},
              {"latest_full_size_bytes", bytes.size()},
              {"latest_full_file_name", file_name}};
    if (record) m["full_installer"] = json::parse(wevi_proto::json::write_text(*record));
    return m;
  }
  // The latest full release offered as an installer at `url`, with `record`
  // as its signed record (none: an unsigned release).
  void latest_release(const std::string& url, const ota::Bytes& bytes, const std::string& file_name,
                      const std::optional<wevi_proto::cloud::SignedClientOtaArtifact>& record) {
    json r = {{"version", "9.0.0"},
              {"publishedAt", ""},
              {"fileName", file_name},
              {"fileSizeBytes", bytes.size()},
              {"sha256", ota::sha256_hex(bytes)},
              {"downloadUrl", url},
              {"mirrors", json::array()}};
    if (record) r["signedInstaller"] = json::parse(wevi_proto::json::write_text(*record));
    ASSERT_TRUE(cloud.reply(std::string(kLatest), {{"json", r}}));
  }
  // A new executable (an ELF of this machine) as a gzip core patch.
  ota::Bytes new_program() { return ota::read_file("/bin/ls"); }

  std::size_t requests(std::string_view path) { return cloud.requests_for(std::string(path)).size(); }
  // Every call the recording opener has finished recording, each as its lines.
  std::vector<std::vector<std::string>> opener_calls() {
    std::vector<std::vector<std::string>> calls;
    for (const auto& entry : fs::directory_iterator(opened)) {
      if (entry.path().extension() == ".tmp") continue;
      std::vector<std::string> lines;
      std::istringstream in(read_file(entry.path()).value_or(""));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      calls.push_back(std::move(lines));
    }
    return calls;
  }
  // The opener's calls once at least one is recorded (or 20 s have passed).
  std::vector<std::vector<std::string>> opener_calls_after_one() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (opener_calls().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return opener_calls();
  }
  void forget_last_check() {
    ASSERT_TRUE(stage.state().last_app_update_check.with([](auto& last) { last.reset(); }));
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : stage.events())
      if (e.name == "app-update-progress") out.push_back(e.payload);
    return out;
  }
  bool has_last_check() {
    return stage.state().last_app_update_check.read([](const auto& last) { return last.has_value(); }).value_or(false);
  }
  ConnectStage::Answer install() { return stage.call("download_and_install_app_update", json::object()); }

  ota::Authority authority;
  fs::path bin, opened, target;
  std::vector<fs::path> started;
  int served = 0;
};

TEST(UpdateRules, InstallerFileNameIsOneOrdinaryComponent) {
  const struct {
    std::string file_name, latest, expected;
  } cases[] = {
      {"", "9.0.0", "wevi-remote-update-9.0.0"},
      {"   ", "9.0.0", "wevi-remote-update-9.0.0"},
      {"", "../../x", "wevi-remote-update.apk"},
      {"../", "9.0.0", "wevi-remote-update.apk"},
      {"/", "9.0.0", "wevi-remote-update.apk"},
      {"..", "9.0.0", "wevi-remote-update.apk"},
      {".", "9.0.0", "wevi-remote-update.apk"},
      {"-rf", "9.0.0", "wevi-remote-update.apk"},
      {"a/b/-x.deb", "9.0.0", "wevi-remote-update.apk"},
      {"a\\b.exe", "9.0.0", "wevi-remote-update.apk"},
      {"bad\xff.deb", "9.0.0", "wevi-remote-update.apk"},
      {"a/b/setup.AppImage", "9.0.0", "setup.AppImage"},
      {" wevi_9.0.0_amd64.deb ", "9.0.0", "wevi_9.0.0_amd64.deb"},
  };
  for (const auto& c : cases) {
    AppUpdateCheckView v;
    v.file_name = c.file_name;
    v.latest_version = c.latest;
    EXPECT_EQ(commands::update_installer_file_name(v), c.expected) << c.file_name << " / " << c.latest;
  }
  EXPECT_EQ(commands::core_patch_file_name("linux-x64", "1.2.3"), "core-patch-linux-x64-1.2.3.pkg");
  EXPECT_FALSE(commands::core_patch_file_name("../../x", "1"));
  EXPECT_FALSE(commands::core_patch_file_name("linux-x64", "1/../../x"));
  EXPECT_EQ(commands::normalized_update_version(" vV1.2.3 "), "1.2.3");
}

TEST(UpdateRules, LoopbackAllowanceIsTheExactHostOnly) {
  const struct {
    std::string base;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080", true},          {"http://localhost", true},
      {"http://localhost:1/api", true},         {"http://[::1]:9000", true},
      {"https://localhost.example.net", false}, {"https://127.0.0.1.example.net", false},
      {"https://example.net/127.0.0.1", false}, {"https://example.net/?h=localhost", false},
      {"https://api.wevizivara.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::is_loopback_update_base(c.base), c.loopback) << c.base;
}

TEST_F(UpdateCommands, UpdatesComeFromTheOfficialCloudOnly) {
  auto set_cloud = [&](std::optional<std::string> url) {
    ASSERT_TRUE(stage.state().account.with([&](AccountSessionView& a) { a.cloud_url = url; }));
  };
  const auto base = [&] { return commands::official_update_cloud_base_url(stage.state(), settings.update); };
  EXPECT_EQ(base(), cloud.base_url());
  set_cloud("https://private.example.test");
  EXPECT_EQ(base(), cloud.base_url()) << "a private cloud checks against the official base";
  set_cloud("");
  EXPECT_EQ(base(), cloud.base_url());
  set_cloud(" HTTPS://CONTROL.example.test// ");
  EXPECT_EQ(base(), " HTTPS://CONTROL.example.test// ") << "an official base is used as the account has it";
  set_cloud("https://control.example.test.evil");
  EXPECT_EQ(base(), cloud.base_url());
}

TEST_F(UpdateCommands, CheckIsReusedUntil89SecondsThenAskedAgain) {
  const ota::Bytes installer = ota::random_bytes(4096);
  serve("/files/setup.AppImage", installer);
  const std::string url = url_of("/files/setup.AppImage");
  manifest(installer_manifest(url, installer, "a/b/setup.AppImage", installer_record(url, installer)), 2);

  const json view = ok(stage.call("check_app_update", json::object()));
  EXPECT_EQ(view.at("update_mode"), "full_installer");
  EXPECT_TRUE(view.at("has_update").get<bool>());
  EXPECT_EQ(requests(kManifest), 1u);
  const auto query = cloud.requests_for(std::string(kManifest)).at(0).dump();
  EXPECT_NE(query.find("ipc_abi=5"), std::string::npos) << query;
  EXPECT_NE(query.find("product=wevi-remote"), std::string::npos) << query;

  test_clock().advance(std::chrono::seconds(89));
  const json path = ok(install());
  EXPECT_EQ(requests(kManifest), 1u) << "a check 89 s old is reused";
  const fs::path file = stage.data_dir() / "updates" / "setup.AppImage";
  EXPECT_EQ(path.get<std::string>(), file.string());
  EXPECT_EQ(ota::read_file(file), installer);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(opener_calls_after_one(), (std::vector<std::vector<std::string>>{{"1", file.string()}}));
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("stage"), "applying");
  EXPECT_EQ(events.back().at("version"), "9.0.0");
  EXPECT_EQ(events.back().at("detail"), "已完成校验，正在启动系统安装程序...");
  EXPECT_TRUE(has_last_check()) << "the installer's view is kept for a retry";

  test_clock().advance(std::chrono::seconds(90));
  (void)ok(install());
  EXPECT_EQ(requests(kManifest), 2u) << "at 90 s the cloud is asked again";
}

TEST_F(UpdateCommands, ACheckWithoutUpdateOrForAnotherBaseIsNotReused) {
  ASSERT_TRUE(cloud.reply(std::string(kLatest), {{"status", 500}, {"json", {{"error", "down"}}}}));
  const std::string failed = error_of(stage.call("check_app_update", json::object()));
  EXPECT_NE(failed.find("检查更新"), std::string::npos) << failed;
  EXPECT_FALSE(has_last_check()) << "a failed check stores nothing";

  // A remembered answer without an update, and one for another base.
  for (const bool other_base : {false, true}) {
    AppUpdateCheckView v;
    v.has_update = !other_base ? false : true;
    v.update_mode = "full_installer";
    v.download_url = url_of("/files/none");
    ASSERT_TRUE(stage.state().last_app_update_check.with([&](auto& last) {
      last = wevi_zivara_app_lib::LastAppUpdateCheck{other_base ? "https://elsewhere.test" : cloud.base_url(),
                                                     wevi_proto::policy::app_display_version(), v, test_clock().now()};
    }));
    const std::size_t before = requests(kLatest);
    EXPECT_FALSE(error_of(install()).empty());
    EXPECT_GT(requests(kLatest), before) << "asked the cloud again";
    EXPECT_FALSE(has_last_check()) << "an install whose check failed clears it";
  }
}

TEST_F(UpdateCommands, HotModeWithoutBundleAndNoAddressGoesToTheInstallerPath) {
  AppUpdateCheckView v;
  v.has_update = true;
  v.update_mode = "ui_hot";
  v.latest_version = "9.0.0";
  ASSERT_TRUE(stage.state().last_app_update_check.with([&](auto& last) {
    last = wevi_zivara_app_lib::LastAppUpdateCheck{cloud.base_url(), wevi_proto::policy::app_display_version(), v,
                                                   test_clock().now()};
  }));
  EXPECT_EQ(error_of(install()), commands::kNoInstallerAddress);
  EXPECT_EQ(requests(kManifest), 0u) << "the remembered view was used";
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(has_last_check());
}

TEST_F(UpdateCommands, CorePatchReplacesTheExecutableAndRestarts) {
  const ota::Bytes program = new_program();
  ASSERT_GT(program.size(), 65536u);
  const ota::Bytes patch = ota::gzip(program);
  serve("/files/core.pkg", patch);
  auto a = authority.artifact(url_of("/files/core.pkg"), patch);
  a.version = "vV99.0.0.1";
  manifest(core_manifest(authority.sign(a)));

  EXPECT_EQ(ok(install()), "core_restarting:99.0.0.1");
  EXPECT_EQ(ota::read_file(target), program);
  EXPECT_EQ(started, std::vector<fs::path>{target});
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(has_last_check());
  std::vector<std::string> stages;
  for (const auto& e : progress()) {
    stages.push_back(e.at("stage"));
    EXPECT_EQ(e.at("version"), "99.0.0.1");
  }
  ASSERT_GE(stages.size(), 3u);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "verifying"), stages.end());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "applying"), stages.end());
  EXPECT_EQ(requests(kLatest), 0u);
}

// Refusals of the record itself never hand over to an installer, even with one offered.
TEST_F(UpdateCommands, RefusedCorePatchNeverFallsBackToTheInstaller) {
  const ota::Bytes patch = ota::gzip(new_program());
  serve("/files/core.pkg", patch);
  const ota::Bytes installer = ota::random_bytes(2048);
  serve("/files/setup.deb", installer);
  latest_release(url_of("/files/setup.deb"), installer, "setup.deb",
                 installer_record(url_of("/files/setup.deb"), installer));

  auto same = authority.artifact(url_of("/files/core.pkg"), patch);
  same.version = wevi_proto::policy::native_build_version();
  auto forged = authority.artifact(url_of("/files/core.pkg"), patch);
  forged.version = "99.0.0.1";
  forged.signature_hex[0] = forged.signature_hex[0] == '0' ? '1' : '0';
  auto expired = authority.artifact(url_of("/files/core.pkg"), patch);
  expired.version = "99.0.0.1";
  expired.expires_at_ms = ota::now_ms() - 1000;
  const struct {
    std::string name;
    wevi_proto::cloud::SignedClientOtaArtifact artifact;
    std::string needle;
  } cases[] = {
      {"same version", authority.sign(same), "OTA_DOWNGRADE_BLOCKED: 拒绝安装旧版或同版本核心补丁（当前 "},
      {"bad signature", forged, "signature"},
      {"expired", authority.sign(expired), "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_last_check();
    manifest(core_manifest(c.artifact));
    const std::size_t events_before = progress().size();
    const std::string text = error_of(install());
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
    if (c.name == "same version")
      EXPECT_NE(text.find("目标 " + wevi_proto::policy::native_build_version() + "）"), std::string::npos) << text;
    const auto events = progress();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().at("stage"), "error");
    EXPECT_EQ(events.back().at("detail"), text);
    EXPECT_TRUE(has_last_check());
  }
  EXPECT_EQ(requests(kLatest), 0u);
  EXPECT_EQ(requests("/files/setup.deb"), 0u);
  EXPECT_EQ(requests("/files/core.pkg"), 0u);
  EXPECT_FALSE(fs::exists(stage.data_dir() / "updates" / "setup.deb"));
  EXPECT_TRUE(opener_calls().empty());
  EXPECT_EQ(read_file(target), "old program");
}

TEST_F(UpdateCommands, FailedCorePatchDownloadFallsBackToTheLatestInstaller) {
  const ota::Bytes patch = ota::gzip(new_program());
  serve("/files/core.pkg", patch, "wrong");
  auto a = authority.artifact(url_of("/files/core.pkg"), patch);
  a.version = "99.0.0.1";
  manifest(core_manifest(authority.sign(a)));
  const ota::Bytes installer = ota::random_bytes(2048, 3);
  serve("/files/setup.deb", installer);
  latest_release(url_of("/files/setup.deb"), installer, "setup.deb",
                 installer_record(url_of("/files/setup.deb"), installer));

  const fs::path file = stage.data_dir() / "updates" / "setup.deb";
  EXPECT_EQ(ok(install()).get<std::string>(), file.string());
  EXPECT_EQ(ota::read_file(file), installer);
  EXPECT_EQ(opener_calls_after_one(), (std::vector<std::vector<std::string>>{{"1", file.string()}}));
  EXPECT_EQ(read_file(target), "old program");
  bool patch_error = false;
  for (const auto& e : progress()) patch_error |= e.at("stage") == "error" && e.at("version") == "99.0.0.1";
  EXPECT_TRUE(patch_error);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0111, 0111u) << "only an AppImage is made executable";
}

TEST_F(UpdateCommands, FailedInstallerDownloadReportsAndKeepsTheView) {
  const ota::Bytes installer = ota::random_bytes(4096);
  serve("/files/setup.deb", installer, "wrong");
  manifest(installer_manifest(url_of("/files/setup.deb"), installer, "setup.deb",
                              installer_record(url_of("/files/setup.deb"), installer)));
  const std::string text = error_of(install());
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("stage"), "error");
  EXPECT_EQ(events.back().at("version"), "9.0.0");
  EXPECT_EQ(events.back().at("detail"), text);
  EXPECT_TRUE(has_last_check());
  EXPECT_FALSE(fs::exists(stage.data_dir() / "updates" / "setup.deb"));
  EXPECT_TRUE(opener_calls().empty());
}

// A bundle signed by another key: the staging's refusal, no installer, the view kept.
TEST_F(UpdateCommands, RefusedUiBundleReportsWithoutInstaller) {
  const ota::Bytes archive = ota::gzip(ota::random_bytes(4096));
  serve("/files/ui.tar.gz", archive);
  const ota::Authority stranger;
  auto bundle = stranger.artifact(url_of("/files/ui.tar.gz"), archive, wevi_proto::cloud::OtaArtifactKind::UiBundle);
  const ota::Bytes installer = ota::random_bytes(2048);
  serve("/files/setup.deb", installer);
  manifest({{"product", "wevi-remote"},
            {"platform_slot", "linux-x64"},
            {"authority_pubkey_hex", stranger.pubkey_hex()},
            {"recommended_action", "ui_hot"},
            {"ui_bundle", json::parse(wevi_proto::json::write_text(bundle))},
            {"latest_full_version", "9.0.0"},
            {"latest_full_url", url_of("/files/setup.deb")},
            {"latest_full_sha256", ota::sha256_hex(installer)}});
  const std::string text = error_of(install());
  EXPECT_NE(text.find("signature"), std::string::npos) << text;
  EXPECT_EQ(requests("/files/ui.tar.gz"), 0u);
  EXPECT_EQ(requests("/files/setup.deb"), 0u);
  EXPECT_EQ(requests(kLatest), 0u);
  EXPECT_TRUE(opener_calls().empty());
  EXPECT_TRUE(has_last_check());
}

// The installer is taken only from a signed record of a full installer under
// the update key, with the record's address, digest and size: the answer's
// plain fields alone (or a record that fails) download nothing and open
// nothing. The last case shows the recording opener works, and that none of
// the refusals before it started one.
TEST_F(UpdateCommands, InstallerWithoutAGoodSignedRecordIsNeitherDownloadedNorOpened) {
  const ota::Bytes installer = ota::random_bytes(4096, 5);
  serve("/files/setup.deb", installer);
  const std::string url = url_of("/files/setup.deb");
  const ota::Bytes other = ota::random_bytes(4096, 6);
  const ota::Authority stranger;
  auto as_patch = authority.artifact(url, installer, wevi_proto::cloud::OtaArtifactKind::CorePatch);
  auto by_stranger = stranger.artifact(url, installer, wevi_proto::cloud::OtaArtifactKind::FullInstaller);
  const struct {
    std::string name;
    std::optional<wevi_proto::cloud::SignedClientOtaArtifact> record;
    std::string needle;
    bool fetched;  // the file is fetched, then refused by its digest
  } cases[] = {
      {"the answer's plain fields only", std::nullopt, std::string(commands::kUnsignedInstaller), false},
      {"a core patch record", as_patch, "OTA artifact kind must be full_installer", false},
      {"signed by another key", by_stranger, "invalid client OTA Ed25519 signature", false},
      {"signed for other bytes", installer_record(url, other), "SHA-256", true},
  };
  const fs::path file = stage.data_dir() / "updates" / "setup.deb";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_last_check();
    manifest(installer_manifest(url, installer, "setup.deb", c.record));
    const std::size_t fetches_before = requests("/files/setup.deb");
    const std::string text = error_of(install());
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("stage"), "error");
    EXPECT_EQ(events.back().at("version"), "9.0.0");
    EXPECT_EQ(events.back().at("detail"), text);
    EXPECT_EQ(requests("/files/setup.deb") > fetches_before, c.fetched);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(has_last_check());
  }

  // A good record is installed from its own address and digest, whatever the
  // answer's plain fields name.
  const ota::Bytes decoy = ota::random_bytes(4096, 7);
  serve("/files/decoy.deb", decoy);
  forget_last_check();
  manifest(installer_manifest(url_of("/files/decoy.deb"), decoy, "setup.deb", installer_record(url, installer)));
  EXPECT_EQ(ok(install()).get<std::string>(), file.string());
  EXPECT_EQ(ota::read_file(file), installer);
  EXPECT_EQ(requests("/files/decoy.deb"), 0u);
  EXPECT_EQ(opener_calls_after_one(), (std::vector<std::vector<std::string>>{{"1", file.string()}}));
}

// After a failed core patch download only a release with a signed installer
// record takes over; an unsigned one leaves the patch's own error.
TEST_F(UpdateCommands, FailedCorePatchDoesNotFallBackToAnUnsignedInstaller) {
  const ota::Bytes patch = ota::gzip(new_program());
  serve("/files/core.pkg", patch, "wrong");
  auto a = authority.artifact(url_of("/files/core.pkg"), patch);
  a.version = "99.0.0.1";
  manifest(core_manifest(authority.sign(a)));
  const ota::Bytes installer = ota::random_bytes(2048, 4);
  serve("/files/setup.AppImage", installer);
  latest_release(url_of("/files/setup.AppImage"), installer, "setup.AppImage", std::nullopt);

  const std::string text = error_of(install());
  EXPECT_NE(text.find("SHA-256"), std::string::npos) << text;
  EXPECT_EQ(requests(kLatest), 1u);
  EXPECT_EQ(requests("/files/setup.AppImage"), 0u);
  EXPECT_FALSE(fs::exists(stage.data_dir() / "updates" / "setup.AppImage"));
  EXPECT_TRUE(opener_calls().empty());
  EXPECT_EQ(read_file(target), "old program");
}

}  // namespace
