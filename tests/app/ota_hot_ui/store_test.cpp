// The hot UI store over a temporary data directory: compatibility, the boot
// cycle (counted unconfirmed boots, blacklist, rollback), failure reports,
// confirmations with pruning, start-up, and state files naming unsafe
// versions.
#include <optional>
#include <string>
#include <vector>

#include "app/ota_hot_ui/bundle_support.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "proto/diag/diag.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace policy = wevi_proto::policy;
using namespace hot_ui_test;

// The native build that the tests compare against: a bundle has to be newer than this and on the
// same 0.1.8 line.
constexpr const char* kNative = "0.1.8.0065";

// Installs version folder v<version> as staging leaves it.
void install(const fs::path& data, const std::string& version, std::uint32_t abi = 5,
             std::string manifest = R"({"entryJs":"/assets/index.js","cssFiles":["a.css","missing.css","../x.css"]})") {
  // The version is put into the path unchecked, so a text with /../ in it plants a folder outside
  // hot_ui. Two tests below rely on this.
  const fs::path dir = data / "hot_ui" / ("v" + version);
  // The default manifest mixes good and bad entries: a leading slash on the script, and one
  // present, one missing and one unsafe style sheet. A boot must turn it into assets/index.js and
  // a.css alone.
  write_tree(dir, {{"assets/index.js", "boot()"}, {"a.css", "p{}"}, {"wevi-ui-entry.json", manifest}});
  wevi_test::write_file(dir / "ota-meta.json", wevi_proto::json::write_pretty_text(
                                                   ota::InstalledUiMetaFile{version, "0.1.8", abi, 1'700'000'000'000}));
}

// Returns void because ASSERT_TRUE can only be used in such a function.
void set_state(const fs::path& data, const ota::HotUiPersistedState& s) {
  ASSERT_TRUE(ota::save_hot_ui_state(data / "hot_ui", s));
}

// A missing or unreadable state file looks like the default state here, so tests that must tell
// them apart check the file itself.
ota::HotUiPersistedState state_of(const fs::path& data) {
  return ota::read_hot_ui_state(data / "hot_ui").value_or(ota::HotUiPersistedState{});
}

// The arguments are ordered by how often tests set them: confirmed comes before attempts, while
// the struct holds attempts before confirmed.
ota::HotUiPersistedState active(std::string v, std::optional<std::string> previous = std::nullopt,
                                bool confirmed = false, std::uint32_t attempts = 0) {
  return {std::move(v), std::move(previous), attempts, confirmed, {}};
}

// Gives every test its own data directory. The native version is registered once for the suite,
// but the active version is cleared before each test because the registry would carry it over from
// the last one.
class HotUiStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { policy::register_native_build_version(kNative); }
  void SetUp() override { policy::set_active_ota_ui_version(std::nullopt); }
  wevi_test::TempDir dir;
  const fs::path& data() const { return dir.path(); }
  fs::path hot_ui() const { return dir / "hot_ui"; }
};

TEST_F(HotUiStore, NoStateFileBootsTheEmbeddedAssetsAndWritesNothing) {
  const auto d = ota::get_hot_ui_boot_descriptor_inner(data());
  // Compares the written text, which fixes the camelCase key names, their order and the empty
  // strings and list of an inactive descriptor.
  EXPECT_EQ(
      wevi_proto::json::write_text(d),
      R"({"active":false,"version":"0.1.8.0065","nativeVersion":"0.1.8.0065","baseUrl":"","entryJs":"","cssFiles":[]})");
  // Asking for the descriptor must not even create the folder.
  EXPECT_FALSE(fs::exists(hot_ui()));
}

TEST_F(HotUiStore, CompatibilityTable) {
  // This is the one folder that passes. The others fail for a single reason each, so a lost check
  // shows up as one wrong row.
  install(data(), "0.1.8.0070");
  install(data(), "0.1.8.0065");
  install(data(), "0.1.8.0060");
  install(data(), "0.1.9.0001");
  install(data(), "0.1.8.0071", 4);
  install(data(), "0.1.8.0072");
  // The folder and its ota-meta.json stay valid; only the entry manifest is gone.
  fs::remove(hot_ui() / "v0.1.8.0072" / "wevi-ui-entry.json");
  install(data(), "0.1.8.0073");
  wevi_test::write_file(hot_ui() / "v0.1.8.0073" / "ota-meta.json", "{not json");
  // A version that parses but names a folder outside "hot_ui".
  install(data(), "0.1.8.80-/../../outside");
  struct Case {
    const char* version;
    bool compatible;
  };
  // Against 0.1.8.0065 the equal and the older build fail as not newer, and 0.1.9.0001 fails for
  // its baseline. 0.1.8.0071 has ABI 4, 0.1.8.0072 has no entry manifest, 0.1.8.0073 has
  // unreadable metadata and 0.1.8.0099 was not installed.
  for (const Case c : {Case{"0.1.8.0070", true},
                       {"0.1.8.0065", false},
                       {"0.1.8.0060", false},
                       {"0.1.9.0001", false},
                       {"0.1.8.0071", false},
                       {"0.1.8.0072", false},
                       {"0.1.8.0073", false},
                       {"0.1.8.0099", false},
                       {"0.1.8.80-/../../outside", false},
                       {"", false}}) {
    EXPECT_EQ(ota::is_installed_ui_dir_compatible(hot_ui(), c.version, kNative), c.compatible) << c.version;
  }
}

TEST_F(HotUiStore, UnconfirmedBundleIsServedTwiceThenBlacklistedAndRolledBack) {
  // Describes the fallback at hand when the active bundle runs out of attempts, and the version
  // that the third request must then boot.
  struct Case {
    const char* name;
    std::optional<std::string> previous;  // confirmed earlier bundle
    bool previous_blacklisted;
    std::string third_version;  // what the third request boots
  };
  const Case cases[] = {
      {"no previous good", std::nullopt, false, kNative},
      {"previous good restored", "0.1.8.0066", false, "0.1.8.0066"},
      {"blacklisted previous good not restored", "0.1.8.0066", true, kNative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir d;
    install(d.path(), "0.1.8.0066");
    install(d.path(), "0.1.8.0070");
    auto s = active("0.1.8.0070", c.previous);
    // Dereferencing is fine here because the only row with this flag set also names a previous
    // version.
    if (c.previous_blacklisted) s.blacklisted_versions = {*c.previous};
    set_state(d.path(), s);
    // Each request saves a raised count before the page has proved itself, so a crash during
    // loading still uses up an attempt. The file goes from 0 to 1 to 2.
    for (std::uint32_t boot = 1; boot <= 2; ++boot) {
      const auto desc = ota::get_hot_ui_boot_descriptor_inner(d.path());
      EXPECT_TRUE(desc.active);
      EXPECT_EQ(desc.version, "0.1.8.0070");
      EXPECT_EQ(desc.base_url, "weviota://localhost/v0.1.8.0070");
      EXPECT_EQ(desc.entry_js, "assets/index.js");
      // Of the three listed style sheets the missing one and the one with .. are dropped; neither
      // stops the bundle from booting.
      EXPECT_EQ(desc.css_files, std::vector<std::string>{"a.css"});
      EXPECT_EQ(state_of(d.path()).pending_boot_attempts, boot);
      EXPECT_EQ(policy::active_ota_ui_version(), "0.1.8.0070");
    }
    // The count is 2 and the bundle unconfirmed, so this request blacklists it and answers with
    // the fallback at once.
    const auto third = ota::get_hot_ui_boot_descriptor_inner(d.path());
    EXPECT_EQ(third.version, c.third_version);
    EXPECT_EQ(third.active, c.third_version != kNative);
    const auto after = state_of(d.path());
    // Searched rather than compared, because in the last case the list also holds 0.1.8.0066.
    EXPECT_TRUE(std::ranges::find(after.blacklisted_versions, "0.1.8.0070") != after.blacklisted_versions.end());
    // The fallback is used up either way: it has become the active version or was rejected as
    // blacklisted.
    EXPECT_EQ(after.previous_good_version, std::nullopt);
    EXPECT_EQ(after.pending_boot_attempts, 0u);
    // A restored bundle counts as confirmed, since it was the previous good one, and so its boots
    // are not counted. Back on the embedded assets there is nothing to confirm.
    EXPECT_EQ(after.healthy_confirmed, c.third_version != kNative);
    EXPECT_EQ(policy::active_ota_ui_version(),
              c.third_version == kNative ? std::nullopt : std::optional<std::string>(c.third_version));
  }
}

TEST_F(HotUiStore, ConfirmationResetsTheCountAndPrunesOtherVersions) {
  install(data(), "0.1.8.0066");
  install(data(), "0.1.8.0068");
  install(data(), "0.1.8.0070");
  // Neither this staging folder nor "other" is named like a version folder, so pruning has to
  // leave both alone.
  fs::create_directories(hot_ui() / ".staging-v0.1.8.0071-x");
  fs::create_directories(hot_ui() / "other");
  set_state(data(), active("0.1.8.0070", "0.1.8.0066"));
  // This boot raises the count to 1, so the zero expected after the confirmation shows a real
  // reset.
  EXPECT_TRUE(ota::get_hot_ui_boot_descriptor_inner(data()).active);
  // Blanks and the leading v are removed before the version is compared with the active one.
  ota::confirm_hot_ui_healthy_inner(data(), " v0.1.8.0070 ");
  EXPECT_EQ(state_of(data()), active("0.1.8.0070", "0.1.8.0066", true, 0));
  // Five boots are more than the two an unconfirmed bundle gets, so a confirmed one is no longer
  // limited.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ota::get_hot_ui_boot_descriptor_inner(data()).version, "0.1.8.0070");
  EXPECT_EQ(state_of(data()).pending_boot_attempts, 0u);
  EXPECT_TRUE(fs::exists(hot_ui() / "v0.1.8.0070"));
  EXPECT_TRUE(fs::exists(hot_ui() / "v0.1.8.0066"));
  // Only this version is neither active nor the previous good one. 0.1.8.0066 stays because a
  // later rollback needs its folder.
  EXPECT_FALSE(fs::exists(hot_ui() / "v0.1.8.0068"));
  EXPECT_TRUE(fs::exists(hot_ui() / ".staging-v0.1.8.0071-x"));
  EXPECT_TRUE(fs::exists(hot_ui() / "other"));
  EXPECT_TRUE(fs::exists(hot_ui() / "state.json"));
}

TEST_F(HotUiStore, ConfirmationOfAnotherVersionOrWithoutStateChangesNothing) {
  install(data(), "0.1.8.0068");
  // There is no state yet, so the confirmation has nothing to match and must not create a file.
  ota::confirm_hot_ui_healthy_inner(data(), "0.1.8.0068");
  EXPECT_FALSE(fs::exists(hot_ui() / "state.json"));
  install(data(), "0.1.8.0070");
  set_state(data(), active("0.1.8.0070"));
  // Comparing the raw text also catches a rewrite that would change nothing but the form.
  const auto before = wevi_test::file_text(hot_ui() / "state.json");
  ota::confirm_hot_ui_healthy_inner(data(), "0.1.8.0068");
  EXPECT_EQ(wevi_test::file_text(hot_ui() / "state.json"), before);
  EXPECT_TRUE(fs::exists(hot_ui() / "v0.1.8.0068"));
}

TEST_F(HotUiStore, FailureReports) {
  const fs::path diag_dir = dir / "diag-home";
  // The logger has to be set up before the reports below, as their messages are read back at the
  // end. It writes into the temporary directory.
  wevi_proto::diag::init_diagnostic_logger("wevi-remote", kNative, diag_dir);
  struct Case {
    const char* name;
    ota::HotUiPersistedState before;
    const char* version;
    ota::HotUiPersistedState after;
  };
  // Takes the state by value, so each row gets its own copy with the given blacklist.
  const auto blacklisted = [](ota::HotUiPersistedState s, std::vector<std::string> list) {
    s.blacklisted_versions = std::move(list);
    return s;
  };
  // In the first row the text is reduced to 0.1.8.0070, which is active, so 0.1.8.0066 takes over
  // as confirmed with the count back at 0. A version that is not active is only listed, a blank
  // one changes nothing, and one already listed is not added twice. No bundle is installed here,
  // so these changes come from the state alone.
  const Case cases[] = {
      {"active one, blanks and upper-case V", active("0.1.8.0070", "0.1.8.0066", false, 1), "  V0.1.8.0070 ",
       blacklisted(active("0.1.8.0066", std::nullopt, true), {"0.1.8.0070"})},
      {"not the active one", active("0.1.8.0070"), "0.1.8.0068", blacklisted(active("0.1.8.0070"), {"0.1.8.0068"})},
      {"empty version", active("0.1.8.0070", std::nullopt, false, 2), " ",
       active("0.1.8.0070", std::nullopt, false, 2)},
      {"already listed", blacklisted(active("0.1.8.0070"), {"0.1.8.0068"}), "0.1.8.0068",
       blacklisted(active("0.1.8.0070"), {"0.1.8.0068"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the whole state, so nothing from the row before carries over.
    set_state(data(), c.before);
    ota::report_hot_ui_boot_failure_inner(data(), c.version, "render crashed");
    EXPECT_EQ(state_of(data()), c.after);
  }
  // No state file: the defaults, with the version listed.
  fs::remove(hot_ui() / "state.json");
  ota::report_hot_ui_boot_failure_inner(data(), "0.1.8.0090", "hung");
  EXPECT_EQ(state_of(data()).blacklisted_versions, std::vector<std::string>{"0.1.8.0090"});
  const auto log = wevi_proto::diag::get_diagnostic_log_snapshot(50, true, false).log_text;
  EXPECT_NE(log.find("rolled back broken hot_ui v0.1.8.0070: render crashed"), std::string::npos) << log;
  EXPECT_NE(log.find("rolled back broken hot_ui v0.1.8.0068: render crashed"), std::string::npos);
  // The blank version leaves the state as it was but is still logged, with nothing after the v.
  EXPECT_NE(log.find("rolled back broken hot_ui v: render crashed"), std::string::npos);
  EXPECT_NE(log.find("ota.ui_rollback"), std::string::npos);
}

TEST_F(HotUiStore, BrokenBundlesRollBackWithoutBlacklisting) {
  // A manifest that makes the active bundle unusable, with an intact earlier bundle to fall back
  // to.
  struct Case {
    const char* name;
    std::string manifest;
  };
  // assets/../index.js is refused although it would stay inside the bundle: any .. segment is
  // enough. The JSON text with two backslashes decodes to a path with one. " / " is empty once
  // blanks and the leading slash are gone.
  const Case cases[] = {
      {"entry with ..", R"({"entryJs":"assets/../index.js"})"},
      {"entry with a backslash", R"({"entryJs":"assets\\index.js"})"},
      {"entry missing", R"({"entryJs":"nope.js"})"},
      {"entry empty", R"({"entryJs":" / "})"},
      {"manifest not json", "{"},
      {"manifest without entryJs", R"({"cssFiles":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir d;
    install(d.path(), "0.1.8.0066");
    install(d.path(), "0.1.8.0070", 5, c.manifest);
    set_state(d.path(), active("0.1.8.0070", "0.1.8.0066"));
    // The rollback happens on the first request; there are no two attempts as for a bundle that
    // can be loaded.
    EXPECT_EQ(ota::get_hot_ui_boot_descriptor_inner(d.path()).version, "0.1.8.0066");
    // The expected state has an empty blacklist, which is what sets this apart from running out of
    // attempts.
    EXPECT_EQ(state_of(d.path()), active("0.1.8.0066", std::nullopt, true));
  }
}

TEST_F(HotUiStore, StateFileForms) {
  install(data(), "0.1.8.0070");
  // Only the active version: the other fields take their defaults.
  wevi_test::write_file(hot_ui() / "state.json", R"({"active_version":"0.1.8.0070","extra":1})");
  EXPECT_TRUE(ota::get_hot_ui_boot_descriptor_inner(data()).active);
  // The missing fields start at their defaults, and this first boot then raises the count from 0
  // to 1.
  EXPECT_EQ(state_of(data()), active("0.1.8.0070", std::nullopt, false, 1));
  // Saving writes all five fields in a fixed order, null for an absent version, two-space
  // indentation and no final newline. The unknown field "extra" is dropped.
  EXPECT_EQ(wevi_test::file_text(hot_ui() / "state.json"),
            "{\n  \"active_version\": \"0.1.8.0070\",\n  \"previous_good_version\": null,\n"
            "  \"pending_boot_attempts\": 1,\n  \"healthy_confirmed\": false,\n  \"blacklisted_versions\": []\n}");
  // The positional form.
  wevi_test::write_file(hot_ui() / "state.json", R"(["0.1.8.0070",null,0,true,["0.1.8.0001"]])");
  // The array holds the values in field order: active, previous good, attempts, confirmed,
  // blacklist.
  EXPECT_EQ(state_of(data()), (ota::HotUiPersistedState{"0.1.8.0070", std::nullopt, 0, true, {"0.1.8.0001"}}));
  // Unreadable: the embedded assets, and the file is left as it is.
  wevi_test::write_file(hot_ui() / "state.json", "garbage");
  EXPECT_FALSE(ota::get_hot_ui_boot_descriptor_inner(data()).active);
  // A boot normally saves its count, but a file that cannot be read must not be overwritten with
  // defaults.
  EXPECT_EQ(wevi_test::file_text(hot_ui() / "state.json"), "garbage");
}

TEST_F(HotUiStore, StartUp) {
  // Compatible: recorded in the registry, nothing counted or written;
  // leftovers of interrupted staging runs swept first.
  install(data(), "0.1.8.0070");
  set_state(data(), active("0.1.8.0070"));
  fs::create_directories(hot_ui() / ".staging-v0.1.8.0071-0b7e" / "assets");
  wevi_test::write_file(hot_ui() / "state.json.tmp", "{}");
  fs::create_directories(data() / "updates");
  wevi_test::write_file(data() / "updates" / "ui-bundle-0.1.8.0071.tar.part.0123", "x");
  // Taken just before start-up, so that any rewrite of the file is noticed.
  const auto before = wevi_test::file_text(hot_ui() / "state.json");
  // Start-up must not count as a boot. Otherwise it and the first descriptor request would
  // together use up both attempts of an unconfirmed bundle.
  ota::init_hot_ui_on_startup(data());
  EXPECT_EQ(policy::active_ota_ui_version(), "0.1.8.0070");
  EXPECT_EQ(wevi_test::file_text(hot_ui() / "state.json"), before);
  EXPECT_FALSE(fs::exists(hot_ui() / ".staging-v0.1.8.0071-0b7e"));
  EXPECT_FALSE(fs::exists(hot_ui() / "state.json.tmp"));
  // The folder itself stays; only its contents are swept.
  EXPECT_TRUE(fs::is_empty(data() / "updates"));

  // IPC revision 4: active and previous good cleared, every version folder
  // gone, the blacklist and staging folders kept.
  install(data(), "0.1.8.0066");
  install(data(), "0.1.8.0071", 4);
  fs::create_directories(hot_ui() / "keep-me");
  // Confirmed and with a fallback on hand, so what follows is due to the ABI alone.
  auto s = active("0.1.8.0071", "0.1.8.0066", true);
  s.blacklisted_versions = {"0.1.8.0069"};
  set_state(data(), s);
  ota::init_hot_ui_on_startup(data());
  EXPECT_EQ(policy::active_ota_ui_version(), std::nullopt);
  // Start-up does not roll back as a boot request does: 0.1.8.0066 is cleared as well instead of
  // being restored.
  EXPECT_EQ(state_of(data()), (ota::HotUiPersistedState{std::nullopt, std::nullopt, 0, false, {"0.1.8.0069"}}));
  EXPECT_FALSE(fs::exists(hot_ui() / "v0.1.8.0066"));
  // This folder passed the check earlier in the test. It goes because no version folder is kept
  // once the active one is incompatible.
  EXPECT_FALSE(fs::exists(hot_ui() / "v0.1.8.0070"));
  EXPECT_TRUE(fs::exists(hot_ui() / "keep-me"));

  // Unreadable state: registry cleared.
  policy::set_active_ota_ui_version("0.1.8.0070");
  // The registry was given a version just before, so the empty value below shows that start-up
  // cleared it and did not simply leave it unset.
  wevi_test::write_file(hot_ui() / "state.json", "[");
  ota::init_hot_ui_on_startup(data());
  EXPECT_EQ(policy::active_ota_ui_version(), std::nullopt);
}

TEST_F(HotUiStore, StateNamingAFolderOutsideIsNeverUsed) {
  // A bundle planted outside "hot_ui" that would pass every check if the
  // version text were used as a folder name.
  const std::string sneaky = "0.1.8.70-/../../planted";
  install(data(), "0.1.8.0066");
  install(data(), sneaky);
  ASSERT_TRUE(fs::exists(data() / "planted" / "ota-meta.json"));
  // First the unsafe version is the active one: the boot must skip it and fall back to 0.1.8.0066.
  set_state(data(), active(sneaky, "0.1.8.0066"));
  EXPECT_EQ(ota::get_hot_ui_boot_descriptor_inner(data()).version, "0.1.8.0066");
  // Now it is the fallback: a failure of the active bundle would bring it in, yet the next boot
  // must use the embedded assets.
  set_state(data(), active("0.1.8.0066", sneaky, true));
  ota::report_hot_ui_boot_failure_inner(data(), "0.1.8.0066", "x");
  EXPECT_FALSE(ota::get_hot_ui_boot_descriptor_inner(data()).active);
  // Last it is active at start-up, which must not put it into the registry.
  set_state(data(), active(sneaky));
  ota::init_hot_ui_on_startup(data());
  EXPECT_EQ(policy::active_ota_ui_version(), std::nullopt);
  // Start-up removes version folders when the active one is unusable, and that removal must not
  // follow the name out of hot_ui.
  EXPECT_TRUE(fs::exists(data() / "planted" / "ota-meta.json"));
}

TEST(HotUiPaths, SafeRelativePathTable) {
  // The path is a std::string so that a row can hold a null character.
  struct Case {
    std::string path;
    bool safe;
  };
  // The rule works on segments between slashes: an empty one, a single dot or a double dot is
  // refused, while "...", ".hidden" and "..b" are ordinary names. A backslash, a drive prefix such
  // as C: and a null character are refused too. The explicit length 3 keeps the text after the
  // null.
  const Case cases[] = {{"a", true},   {"a/b.js", true},  {"", false},      {"/a", false},
                        {"a/", false}, {"a//b", false},   {"./a", false},   {"a/../b", false},
                        {"..", false}, {"a\\b", false},   {"C:x", false},   {std::string("a\0b", 3), false},
                        {"...", true}, {".hidden", true}, {"a/..b/c", true}};
  for (const auto& c : cases) EXPECT_EQ(ota::is_safe_rel_path(c.path), c.safe) << c.path;
}

}  // namespace
