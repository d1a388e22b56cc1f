#pragma once
// The screen commands as a user runs them: our host as a child process showing a
// private Xvfb (1920x1080, solid blue), screen capture and GUI input allowed, connected
// and made the default host by `connect`, in process or through the endpoint fixture
// (the test's parameter). Snapshot files land in a TMPDIR of the test's own. The
// event-recording test window covers the screen when a fixture asks for it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "cli_session.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"

namespace wevi_test {

class CliScreen : public testing::TestWithParam<bool> {
 protected:
  explicit CliScreen(bool with_window = false) : with_window_(with_window) {}

  void SetUp() override {
    screen_ = TestScreen::start();
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    ASSERT_TRUE(screen_->solid());
    if (with_window_) {
      window_ = X11TestWindow::open(screen_->display());
      ASSERT_TRUE(window_);
    }
    cli_.emplace(ChildHostOptions{screen_->display(),
                                  nlohmann::json{{"mcp_allow_screen_capture", true}, {"mcp_allow_gui_input", true}}});
    tmp_ = cli_->root() / "tmp";
    std::filesystem::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string());
    ASSERT_TRUE(cli_->start_host()) << cli_->host().describe();
    if (GetParam()) {
      ASSERT_TRUE(cli_->start_endpoint());
    }
    const auto connected = cli_->run({"connect", cli_->host().host_id});
    ASSERT_EQ(connected.status, 0) << connected.err;
    // The host's capture comes up after its first session: a snap once it answers.
    ProgramRun snap;
    ASSERT_TRUE(wait_until([&] {
      snap = cli_->run({"snap", "--json"});
      return snap.status == 0;
    })) << snap.err
        << cli_->host().describe();
    first_snap_ = nlohmann::json::parse(snap.out);
  }

  bool through_gateway() const { return GetParam(); }
  // The snapshot files of the default name in the test's TMPDIR.
  std::size_t snapshot_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      const auto name = e.path().filename().string();
      n += name.starts_with("wevi-snap-") && name.ends_with(".png");
    }
    return n;
  }

  std::unique_ptr<TestScreen> screen_;
  std::unique_ptr<X11TestWindow> window_;
  ScopedEnv env_;
  std::optional<CliSession> cli_;
  std::filesystem::path tmp_;
  nlohmann::json first_snap_;  // the summary of the snap that found the host ready

 private:
  bool with_window_;
};

inline const auto kModeNames = [](const testing::TestParamInfo<bool>& info) {
  return info.param ? "Gateway" : "InProcess";
};

}  // namespace wevi_test
