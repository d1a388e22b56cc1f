// The main window's guarded build and its recovery schedule, over a shell
// whose builds fail as a test says and a clock moved by the schedule.
#include <deque>

#include "app/windows/main_window.hpp"
#include "zivara/rt/clock.hpp"

namespace {

namespace win = wevi_zivara_app_lib::windows;
using namespace std::chrono_literals;

class FakeShell final : public win::MainWindowShell {
 public:
  bool exists() override { return window; }
  void bring_forward() override { calls.push_back("forward"); }
  std::expected<void, std::string> build(bool show, const std::optional<std::filesystem::path>& dir) override {
    calls.push_back(std::string("build show=") + (show ? "1" : "0") + " dir=" + (dir ? dir->string() : "-"));
    EXPECT_TRUE(win::MAIN_WINDOW_BUILDING) << "a build runs under the claim";
    if (on_build) on_build();
    if (!failures.empty()) {
      auto e = failures.front();
      failures.pop_front();
      return std::unexpected(e);
    }
    window = true;
    return {};
  }
  void show_and_focus() override { calls.push_back("show+focus"); }

  bool window = false;
  std::deque<std::string> failures;
  std::vector<std::string> calls;
  std::function<void()> on_build;
};

struct Recorder {
  wevi_zivara::rt::ManualClock clock;
  std::vector<std::uint64_t> delays;
  std::vector<std::pair<bool, std::string>> log;
  std::optional<bool> done;
  std::function<void()> before_attempt;

  win::MainWindowRecovery recovery(FakeShell& shell) {
    return win::MainWindowRecovery{shell,
                                   [this](std::chrono::milliseconds d, std::function<void()> work) {
                                     delays.push_back(static_cast<std::uint64_t>(d.count()));
                                     clock.advance(d);
                                     if (before_attempt) before_attempt();
                                     work();
                                   },
                                   [this](bool warn, const std::string& line) { log.emplace_back(warn, line); }};
  }
};

TEST(RecoverySchedule, FourAttemptsTheLastTwoWithTheFallbackProfile) {
  const auto a = win::webview2_recovery_attempts("/d", "webview2-elevated-fallback");
  const std::vector<win::WebviewRecoveryAttempt> want = {
      {350, std::nullopt},
      {800, std::nullopt},
      {1500, std::filesystem::path("/d/webview2-elevated-fallback")},
      {3000, std::filesystem::path("/d/webview2-elevated-fallback")}};
  EXPECT_EQ(a, want);
}

TEST(TransientErrors, KnownPassingErrorsMatchWithoutAsciiCase) {
  for (const char* text : {"Element Not Found", "ELEMENT NOT FOUND", "hr=0X80070490", "见 找不到元素 了",
                           "WebView2 Error: gone", "0x8007139F", "0x80004004"})
    EXPECT_TRUE(win::is_transient_webview2_init_error(text)) << text;
  for (const char* text : {"", "no display", "element missing", "0x80070491", "ＥＬＥＭＥＮＴ not found"})
    EXPECT_FALSE(win::is_transient_webview2_init_error(text)) << text;
}

TEST(MainWindowBuild, AnExistingWindowIsBroughtForwardAndNothingIsBuilt) {
  FakeShell shell;
  shell.window = true;
  EXPECT_TRUE(win::try_build_main_window_once(shell, false, std::nullopt));
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(win::try_build_main_window_once(shell, true, std::nullopt));
  EXPECT_EQ(shell.calls, std::vector<std::string>{"forward"});
}

TEST(MainWindowBuild, AHiddenBuildShowsNothingAndAShownOneShowsAndFocuses) {
  FakeShell hidden;
  EXPECT_TRUE(win::try_build_main_window_once(hidden, false, std::nullopt));
  EXPECT_EQ(hidden.calls, std::vector<std::string>{"build show=0 dir=-"});
  FakeShell shown;
  EXPECT_TRUE(win::try_build_main_window_once(shown, true, std::filesystem::path("/p")));
  EXPECT_EQ(shown.calls, (std::vector<std::string>{"build show=1 dir=/p", "show+focus"}));
  EXPECT_FALSE(win::MAIN_WINDOW_BUILDING);
}

TEST(MainWindowBuild, ASecondCallerDuringABuildIsTurnedAwayAndTheClaimIsFreedAfterAFailure) {
  FakeShell shell;
  std::optional<std::expected<void, std::string>> inner;
  shell.on_build = [&] { inner = win::try_build_main_window_once(shell, true, std::nullopt); };
  shell.failures = {"boom"};
  const auto outer = win::try_build_main_window_once(shell, true, std::nullopt);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error(), "boom");
  ASSERT_TRUE(inner && !*inner);
  EXPECT_EQ(inner->error(), "main window build already in progress");
  EXPECT_FALSE(win::MAIN_WINDOW_BUILDING);
  shell.on_build = nullptr;
  EXPECT_TRUE(win::try_build_main_window_once(shell, true, std::nullopt));
}

TEST(MainWindowRecovery, EveryFailureIsRetriedOnTheScheduleAndLogged) {
  FakeShell shell;
  Recorder run;
  shell.failures = {"first", "Element not found", "other", "0x80070490", "last"};
  const auto start = run.clock.now();
  win::ensure_main_window_async(run.recovery(shell), "/data", true, false, [&](bool has) { run.done = has; });
  EXPECT_EQ(run.delays, (std::vector<std::uint64_t>{350, 800, 1500, 3000}));
  EXPECT_EQ(run.clock.now() - start, 5650ms);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"build show=1 dir=-", "build show=1 dir=-", "build show=1 dir=-",
                                                   "build show=1 dir=/data/webview2-elevated-fallback",
                                                   "build show=1 dir=/data/webview2-elevated-fallback"}));
  const std::vector<std::pair<bool, std::string>> want = {
      {true, "main window retry #1 failed (transient=true, fallback_profile=false): Element not found"},
      {true, "main window retry #2 failed (transient=false, fallback_profile=false): other"},
      {true, "main window retry #3 failed (transient=true, fallback_profile=true): 0x80070490"},
      {true, "main window retry #4 failed (transient=false, fallback_profile=true): last"}};
  EXPECT_EQ(run.log, want);
  EXPECT_EQ(run.done, false);
}

TEST(MainWindowRecovery, TheFallbackProfileBuildsTheWindowOnTheThirdRetry) {
  FakeShell shell;
  Recorder run;
  shell.failures = {"a", "b"};
  win::ensure_main_window_async(run.recovery(shell), "/data", false, true, [&](bool has) { run.done = has; });
  EXPECT_EQ(run.delays, (std::vector<std::uint64_t>{350, 800, 1500}));
  EXPECT_EQ(shell.calls.back(), "build show=0 dir=/data/webview2-elevated-fallback");
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log.back(),
            (std::pair<bool, std::string>{false, "main window recovered on retry #3 (fallback_profile=true)"}));
  EXPECT_EQ(run.done, true);
}

TEST(MainWindowRecovery, AWorkingWebViewBuildsAtOnceWithoutALine) {
  FakeShell shell;
  Recorder run;
  win::ensure_main_window_async(run.recovery(shell), "/data", true, false, [&](bool has) { run.done = has; });
  EXPECT_TRUE(run.delays.empty());
  EXPECT_TRUE(run.log.empty());
  EXPECT_EQ(run.done, true);
}

TEST(MainWindowRecovery, AWindowThatAppearsWhileTheTaskSleepsEndsItWithoutABuild) {
  FakeShell shell;
  Recorder run;
  shell.failures = {"a"};
  run.before_attempt = [&] {
    if (run.delays.size() == 2) shell.window = true;
  };
  win::ensure_main_window_async(run.recovery(shell), "/data", true, true, [&](bool has) { run.done = has; });
  EXPECT_EQ(run.delays, (std::vector<std::uint64_t>{350, 800}));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"build show=1 dir=-", "forward"}));
  EXPECT_EQ(run.log.size(), 1u);
  EXPECT_EQ(run.done, true);
}

}  // namespace
