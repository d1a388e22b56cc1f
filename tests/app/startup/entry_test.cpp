// The mode choice and the graphical options of the command line, with
// recording mode runners.
#include <map>
#include <set>

#include "app/desktop_tray/desktop.hpp"
#include "app/startup/entry.hpp"
#include "support/temp_files.hpp"

namespace {

namespace su = wevi_zivara_app_lib::startup;
using Args = std::vector<std::string>;

// The two links differ in host, target, package and standalone flag, so a test that passes both
// can tell which one was kept.
constexpr const char* kLink = "weviremote://launch?host=h1&target=t1&pkg=com.example.app&standalone=0";
constexpr const char* kOtherLink = "weviremote://launch?host=h2&target=t2&pkg=com.example.two&standalone=1";

// Builds the options a case expects. Fields not named here keep their defaults, as they do in a
// plain GuiLaunchOptions.
su::GuiLaunchOptions opts(std::vector<std::string> packages, std::optional<wevi_proto::url::ZivaraAppLaunchUri> launch,
                          bool crash_dialog, bool hidden, bool agent) {
  su::GuiLaunchOptions o;
  o.package_paths = std::move(packages);
  o.launch = std::move(launch);
  o.crash_dialog_mode = crash_dialog;
  o.start_hidden = hidden;
  o.login_window_agent = agent;
  return o;
}

// The mode stays empty when no runner was called, which is how the watchdog test tells a refused
// start from one that went on to another mode.
struct Recorded {
  std::string mode;
  std::uint32_t pid = 0;
  std::string path;
  std::optional<su::GuiStart> gui;
};

// Runs the entry over `args` with runners that only record what ran.
std::pair<int, Recorded> enter(const Args& args) {
  // The runners write here through references, so the record is moved out only after run has
  // returned.
  Recorded r;
  su::ModeRunners runners;
  runners.crash_watchdog = [&](std::uint32_t pid, const std::string& path) {
    r.mode = "watchdog";
    r.pid = pid;
    r.path = path;
  };
  // This runner and the graphical one return different nonzero numbers, so a status of 7 or 3
  // shows that run passed on that runner's own result. The watchdog and bridge runners return
  // nothing, and run is expected to give 0 for them.
  runners.front_end = [&] {
    r.mode = "front_end";
    return 7;
  };
  runners.mcp_bridge = [&] { r.mode = "bridge"; };
  runners.graphical = [&](su::GuiStart start) {
    r.mode = "graphical";
    r.gui = std::move(start);
    return 3;
  };
  const int status = su::run(args, runners);
  return {status, std::move(r)};
}

TEST(ModeChoice, TheOrderOfTheTestsDecidesBetweenConflictingArguments) {
  struct Case {
    Args args;
    std::string mode;
    int status;
  };
  // The cases fix this order: --crash-watchdog wins even after the word mcp; then a known word in
  // first place, so "mcp --mcp" goes to the front end; then --mcp in any place, so "--mcp mcp" and
  // "bogus --mcp" go to the bridge. Only after that does an unknown first word go to the front
  // end, with the window for the rest. Case matters for flags: "--version" is the front end's,
  // "--Version" opens the window.
  const std::vector<Case> cases = {
      {{"mcp", "--mcp"}, "front_end", 7},
      {{"--mcp", "mcp"}, "bridge", 0},
      {{"--version"}, "front_end", 7},
      {{"--Version"}, "graphical", 3},
      {{"-V"}, "front_end", 7},
      {{"zivara", "devices"}, "front_end", 7},
      {{"remote", "devices"}, "front_end", 7},
      {{"--autostart", "login"}, "graphical", 3},  // only the first argument is a word
      {{"--minimized", "--mcp"}, "bridge", 0},
      {{"mcp", "--crash-watchdog", "1", "/p"}, "watchdog", 0},
      {{}, "graphical", 3},
      // Any other word is the command line's to refuse; links, package
      // files and the window's flags still open the window.
      {{"bogus"}, "front_end", 7},
      {{"Help"}, "front_end", 7},
      {{"tunnel-open", "x"}, "front_end", 7},
      {{"bogus", "--mcp"}, "bridge", 0},
      {{"weviremote://connect?host=h"}, "graphical", 3},
      {{"app.apk"}, "graphical", 3},
      {{"/tmp/app.apks"}, "graphical", 3},
      {{"%U"}, "graphical", 3},
      {{""}, "graphical", 3},
  };
  for (const auto& c : cases) {
    const auto [status, r] = enter(c.args);
    EXPECT_EQ(r.mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << testing::PrintToString(c.args);
  }
}

TEST(ModeChoice, TheWatchdogRunsOnlyWithAProcessIdAndAPathAndOtherwiseEndsAtOnce) {
  struct Case {
    Args args;
    bool runs;
    std::uint32_t pid;
  };
  // The process id must fit 32 bits: 4294967295 is the largest accepted, and one more is refused
  // instead of wrapping to 0. A leading plus is allowed, but a lone plus, a minus, an empty string
  // or trailing letters are not. The flag may stand after other arguments, as in the first case.
  const std::vector<Case> cases = {
      {{"x", "--crash-watchdog", "123", "/data"}, true, 123},
      {{"--crash-watchdog", "+42", "/data"}, true, 42},
      {{"--crash-watchdog", "4294967295", "/data"}, true, 4294967295u},
      {{"--crash-watchdog", "4294967296", "/data"}, false, 0},
      {{"--crash-watchdog", "123"}, false, 0},
      {{"--crash-watchdog", "", "/data"}, false, 0},
      {{"--crash-watchdog", "+", "/data"}, false, 0},
      {{"--crash-watchdog", "-1", "/data"}, false, 0},
      {{"--crash-watchdog", "12a", "/data"}, false, 0},
  };
  for (const auto& c : cases) {
    const auto [status, r] = enter(c.args);
    EXPECT_EQ(status, 0) << testing::PrintToString(c.args);
    // A refused watchdog call must run no mode at all; falling through to the graphical start
    // would record "graphical" here.
    EXPECT_EQ(r.mode, c.runs ? "watchdog" : "") << testing::PrintToString(c.args);
    if (c.runs) {
      EXPECT_EQ(r.pid, c.pid);
      EXPECT_EQ(r.path, "/data");
    }
  }
}

TEST(GuiOptions, EachFlagSetsWhatItSaysAndLaterValuesReplaceEarlierOnes) {
  wevi_test::TempDir dir;
  const auto apk = (dir.path() / "one.apk").string();
  // The upper-case name checks that the suffix is matched without regard to case.
  const auto apks = (dir.path() / "TWO.APKS").string();
  wevi_test::write_file(apk, "x");
  wevi_test::write_file(apks, "x");
  // A directory with a package's suffix: it passes the test of the name and must be dropped
  // because it is no regular file.
  std::filesystem::create_directories(dir.path() / "folder.apk");
  const auto link = wevi_proto::url::ZivaraAppLaunchUri::parse(kLink);
  const auto other = wevi_proto::url::ZivaraAppLaunchUri::parse(kOtherLink);
  // Checked before the table is built, since the cases below use both parsed links as the launch
  // they expect.
  ASSERT_TRUE(link && other);

  struct Case {
    // The defaults let a case leave out the relaunch flag and the report file when it expects
    // neither.
    Case(Args a, su::GuiLaunchOptions w, bool r = false, std::optional<std::string> f = std::nullopt)
        : args(std::move(a)), want(std::move(w)), relaunch(r), report(std::move(f)) {}
    Args args;
    su::GuiLaunchOptions want;
    bool relaunch;
    std::optional<std::string> report;
  };
  // A later value replaces an earlier one even when it is bad: a good link followed by
  // "--launch-uri" with "not a link" leaves no launch at all. A flag that ends the line without
  // its value changes nothing, so a bare "--crash-dialog" does not turn on crash-dialog mode.
  const std::vector<Case> cases = {
      {{"--minimized", "--minimized"}, opts({}, {}, false, true, false)},
      {{"--autostart"}, opts({}, {}, false, true, false)},
      {{"--loginwindow-agent"}, opts({}, {}, false, true, true)},
      {{"--ota-relaunch"}, su::GuiLaunchOptions{}, true},
      {{"--relaunch-elevated"}, su::GuiLaunchOptions{}, true},
      {{"--launch-uri", kLink}, opts({}, link, false, false, false)},
      {{kLink, kOtherLink}, opts({}, other, false, false, false)},
      {{kLink, "--launch-uri", "not a link"}, su::GuiLaunchOptions{}},
      {{"--launch-uri"}, su::GuiLaunchOptions{}},
      {{"--crash-dialog"}, su::GuiLaunchOptions{}},
      {{"--crash-dialog", "/a", "--crash-dialog", "/b", kLink}, opts({}, link, true, false, false), false, "/b"},
      {{apk, apks, (dir.path() / "missing.apk").string(), (dir.path() / "folder.apk").string(), "notes.txt", ""},
       opts({apk, apks}, {}, false, false, false)},
      {{"--launch-uri", "--minimized"}, su::GuiLaunchOptions{}},  // the flag's value is taken whatever it is
  };
  for (const auto& c : cases) {
    const su::GuiStart s = su::parse_gui_options(c.args);
    EXPECT_EQ(s.options, c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(s.relaunch, c.relaunch) << testing::PrintToString(c.args);
    EXPECT_EQ(s.crash_report_file, c.report) << testing::PrintToString(c.args);
    // The arguments are kept whole and in order, including those that were ignored or refused.
    EXPECT_EQ(s.arguments, c.args);
  }
}

TEST(GuiOptions, APackageNeedsItsSuffixAndAnExistingRegularFile) {
  // This set stands in for the disk through the predicate passed below. "c.apkx" and "d.apks.bak"
  // are in it and fail on their suffix alone; "f.apk" has a good suffix and fails because it is
  // not in the set.
  const std::set<std::string> files = {"a.apk", "b.Apk", "c.apkx", "d.apks.bak", "E.APKS"};
  const auto s = su::parse_gui_options(Args{"a.apk", "b.Apk", "c.apkx", "d.apks.bak", "E.APKS", "f.apk"},
                                       [&](const std::string& p) { return files.contains(p); });
  EXPECT_EQ(s.options.package_paths, (std::vector<std::string>{"a.apk", "b.Apk", "E.APKS"}));
}

// The flags of crash-dialog mode are only ever set in a process: this test
// runs in a process of its own (ctest runs it by name).
TEST(CrashDialogFlags, CrashDialogModeSetsItsFlagsBeforeTheGraphicalStart) {
  bool seen_flags = false;
  su::ModeRunners runners;
  runners.graphical = [&](su::GuiStart start) {
    // Read inside the runner, because the flags have to be set by the time the graphical start is
    // called, not merely after run returns.
    seen_flags = su::CRASH_DIALOG_ONLY_MODE && wevi_zivara_app_lib::desktop_tray::ALLOW_APP_EXIT &&
                 su::explicit_crash_dialog_file() == std::filesystem::path("/r/report.json") &&
                 start.options.crash_dialog_mode;
    return 0;
  };
  // Holds only while nothing earlier in this process has entered crash-dialog mode.
  EXPECT_FALSE(su::CRASH_DIALOG_ONLY_MODE);
  EXPECT_EQ(su::run(Args{"--crash-dialog", "/r/report.json"}, runners), 0);
  // Also fails if the graphical runner was never called, as the variable starts out false.
  EXPECT_TRUE(seen_flags);
  // The file is stored once.
  EXPECT_EQ(su::run(Args{"--crash-dialog", "/r/other.json"}, runners), 0);
  // The second run named another file, yet the path from the first run must still be the one
  // returned.
  EXPECT_EQ(su::explicit_crash_dialog_file(), std::filesystem::path("/r/report.json"));
}

}  // namespace
