// The real program under Xvfb, in a network namespace of the test, with a
// temporary data directory holding a staged hot UI bundle: the web view boots
// it through the weviota scheme, and a bundle that never confirms is served
// at two starts and rolled back at the third, when the embedded UI boots.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "app/ota_hot_ui/bundle_support.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "app/ota_updater/ui_staging.hpp"
#include "app/startup/program_rig.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
using namespace hot_ui_test;
using namespace std::chrono_literals;

// The bundle's version, from the address the script was loaded from
// ("weviota://localhost/v<version>/assets/main.js").
constexpr std::string_view kVersionOfScript =
    "const version = new URL(import.meta.url).pathname.split('/')[1].slice(1);\n"
    "const say = (message) => window.__WEVI__.invoke('record_diagnostic_event',\n"
    "    { level: 'info', category: 'hot_ui.test', message });\n";

// Confirms itself (as a later build of the embedded UI does once it drew)
// and paints the page green.
const std::string kHealthyScript = std::string(kVersionOfScript) +
                                   "document.body.style.background = '#00ff00';\n"
                                   "await say('hot bundle booted ' + version);\n"
                                   "window.__WEVI_BOOT__.confirmed = true;\n"
                                   "window.__WEVI_BOOT__.stopWatchdog();\n"
                                   "await window.__WEVI__.invoke('confirm_hot_ui_healthy', { version });\n"
                                   "await say('hot bundle confirmed ' + version);\n";

// Says it started, then hangs before it could confirm or report anything.
const std::string kHangingScript = std::string(kVersionOfScript) +
                                   "document.body.style.background = '#ff0000';\n"
                                   "await say('hanging bundle booted ' + version);\n"
                                   "for (;;) {}\n";

class HotUiWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = frame_test::ProgramRig::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<frame_test::ProgramRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->trouble();
  }

  // Stages a bundle with this entry script as the staging flow leaves it.
  void stage(const std::string& version, const std::string& script) {
    Tree tree = sample_bundle(script);
    write_tree(rig_->tmp() / "bundle", tree);
    const fs::path archive = gnu_tar(rig_->tmp() / "bundle", rig_->tmp() / "bundle.tar.gz", "gnu");
    const auto staged = ota::run_ui_staging_job(rig_->data() / "hot_ui", archive, version, "0.1.8", 5, 1);
    ASSERT_TRUE(staged) << staged.error();
  }

  ota::HotUiPersistedState state() const {
    return ota::read_hot_ui_state(rig_->data() / "hot_ui").value_or(ota::HotUiPersistedState{});
  }

  // One start of the program until `line` has been logged `count` times, then its orderly end.
  void run_until(const std::string& line, std::size_t count) {
    auto app = rig_->start(WEVI_REMOTE_PATH);
    EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->count_in_log(line) >= count; }, 60s))
        << app->describe() << rig_->log();
    ::kill(app->pid(), SIGTERM);
    app->wait_exit();
  }

  // The colour in the middle of the window, or `from_bottom` pixels above its
  // bottom edge's middle, as six hex digits.
  std::string middle_pixel(const std::string& id, int from_bottom = 0) const {
    std::map<std::string, int> g;  // X=, Y=, WIDTH=, HEIGHT= lines
    std::istringstream in(rig_->xdotool("getwindowgeometry --shell " + id));
    for (std::string line; std::getline(in, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(&line[eq + 1]);
    const std::string rgb = wevi_test::netns::capture(
        "import -window root -crop 1x1+" + std::to_string(g["X"] + g["WIDTH"] / 2) + "+" +
        std::to_string(g["Y"] + (from_bottom > 0 ? g["HEIGHT"] - from_bottom : g["HEIGHT"] / 2)) +
        " -depth 8 rgb:- 2>/dev/null");
    if (rgb.size() != 3) return "";
    char hex[7];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", static_cast<unsigned char>(rgb[0]),
                  static_cast<unsigned char>(rgb[1]), static_cast<unsigned char>(rgb[2]));
    return hex;
  }

  std::unique_ptr<frame_test::ProgramRig> rig_;
};

TEST_F(HotUiWebView, AStagedBundleBootsThroughTheSchemeAndConfirmsItself) {
  stage("0.1.8.0070", kHealthyScript);
  run_until("hot bundle confirmed 0.1.8.0070", 1);
  EXPECT_NE(rig_->log().find("hot bundle booted 0.1.8.0070"), std::string::npos);
  EXPECT_EQ(state(), (ota::HotUiPersistedState{"0.1.8.0070", std::nullopt, 0, true, {}}));
}

TEST_F(HotUiWebView, ABundleThatNeverConfirmsIsRolledBackAtTheThirdStart) {
  stage("0.1.8.0071", kHangingScript);
  run_until("hanging bundle booted 0.1.8.0071", 1);
  EXPECT_EQ(state().pending_boot_attempts, 1u);
  run_until("hanging bundle booted 0.1.8.0071", 2);
  EXPECT_EQ(state().pending_boot_attempts, 2u);
  // The third start: blacklisted, rolled back, and the embedded UI draws its
  // own background.
  auto app = rig_->start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(wevi_test::wait_until([&] { return !state().blacklisted_versions.empty(); }, 60s))
      << app->describe() << rig_->log();
  EXPECT_EQ(state(), (ota::HotUiPersistedState{std::nullopt, std::nullopt, 0, false, {"0.1.8.0071"}}));
  std::vector<std::string> ids;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (ids = rig_->visible_windows("^Wevi Zivara$")).size() == 1; }));
  // The embedded UI's own background, below the main view's cards.
  EXPECT_TRUE(wevi_test::wait_until([&] { return middle_pixel(ids[0], 24) == "0b0f17"; }, 30s))
      << middle_pixel(ids[0], 24);
  EXPECT_EQ(rig_->count_in_log("hanging bundle booted"), 2u);
  ::kill(app->pid(), SIGTERM);
  app->wait_exit();
}

}  // namespace
