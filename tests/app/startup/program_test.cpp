// The whole program on a private Xvfb, each instance inside a network
// namespace of the test: the main window and its page (also of the program
// copied alone to a folder of its own), a second instance's hand-off and the
// line it prints, the close of the main window, crash-dialog mode, the crash guard
// (a fatal signal's report and dialog, the dialog's relaunch in the session the
// crashed program ran in, an orderly end on SIGTERM), resumed
// hosting reached by our controller, also by its peer code through the
// private cloud.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <asio/io_context.hpp>

#include "app/startup/program_controller.hpp"
#include "app/startup/program_rig.hpp"
#include "app/startup/session_bus.hpp"
#include "app/state/app_state.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/crash/records.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/processes.hpp"
#include "support/run_program.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud/relay/self_hosted_room.hpp"

namespace {

using frame_test::connect_to_program;
using frame_test::disconnect_from_program;
using frame_test::ProgramRig;
using frame_test::SessionBus;
using namespace std::chrono_literals;

constexpr const char* kHandedLink = "weviremote://launch?host=h1&target=t1&pkg=com.example.app&standalone=0";
constexpr const char* kStandaloneLink = "weviremote://launch?host=h2&target=t2&pkg=com.example.solo&standalone=1";

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry(const ProgramRig& rig, const std::string& id) {
  const std::string text = rig.xdotool("getwindowgeometry " + id);
  Geometry g;
  const auto pos = text.find("Position: ");
  const auto size = text.find("Geometry: ");
  if (pos == std::string::npos || size == std::string::npos) return std::nullopt;
  if (std::sscanf(text.c_str() + pos, "Position: %d,%d", &g.x, &g.y) != 2) return std::nullopt;
  if (std::sscanf(text.c_str() + size, "Geometry: %dx%d", &g.width, &g.height) != 2) return std::nullopt;
  return g;
}

// The screen's pixels of a square in the middle of the window, as RGB bytes.
// The RGB bytes of an 8x8 square of the window whose corner is `dy` below its top edge's middle.
std::string pixels_below_top_middle(const Geometry& g, int dy) {
  return wevi_test::netns::capture("import -window root -crop 8x8+" + std::to_string(g.x + g.width / 2) + "+" +
                                   std::to_string(g.y + dy) + " -depth 8 rgb:- 2>/dev/null");
}
std::string middle_pixels(const Geometry& g) { return pixels_below_top_middle(g, g.height / 2); }
// Near the bottom edge, below the main view's cards.
std::string lower_middle_pixels(const Geometry& g) { return pixels_below_top_middle(g, g.height - 24); }

bool all_pixels(const std::string& rgb, unsigned char r, unsigned char g, unsigned char b) {
  if (rgb.size() != 8 * 8 * 3) return false;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    if (static_cast<unsigned char>(rgb[i]) != r || static_cast<unsigned char>(rgb[i + 1]) != g ||
        static_cast<unsigned char>(rgb[i + 2]) != b)
      return false;
  return true;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ProgramRig::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<ProgramRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->trouble();
  }

  void with_host_settings(const std::function<void(wevi_zivara_app_lib::agent_host::LocalAgentHostBackend&)>& edit) {
    rig_->with_host_settings(edit);
  }

  // The first instance of the test program, its main page up.
  std::unique_ptr<wevi_test::Peer> start_first(std::vector<std::string> args = {}) {
    auto first = rig_->start(FRAME_APP_PATH, std::move(args));
    EXPECT_TRUE(rig_->wait_log("page ready main")) << rig_->trouble() << first->describe() << rig_->log();
    return first;
  }

  std::unique_ptr<ProgramRig> rig_;
};

TEST_F(ProgramTest, TheRealProgramShowsItsMainWindowWithThePagePainted) {
  auto app = rig_->start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(wevi_test::wait_until([&] { return std::filesystem::exists(rig_->data() / ".mcp_port"); }))
      << app->describe();
  EXPECT_EQ(wevi_test::file_text(rig_->data() / ".mcp_port").substr(0, 5), "17581");
  ASSERT_TRUE(rig_->wait_log("window main page loaded")) << app->describe() << rig_->log();
  std::vector<std::string> ids;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (ids = rig_->visible_windows("^Wevi Zivara$")).size() == 1; }));
  const auto g = geometry(*rig_, ids[0]);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1240);
  EXPECT_EQ(g->height, 780);
  // The page is painted: its own background (#0b0f17) shows where no card is.
  EXPECT_TRUE(wevi_test::wait_until([&] { return all_pixels(lower_middle_pixels(*g), 0x0b, 0x0f, 0x17); }, 30s));
  EXPECT_NE(rig_->log().find("[net.env] flavor=Full lan_ips=["), std::string::npos);
  EXPECT_TRUE(app->running());
}

// The program copied alone to a folder of its own opens its window there:
// the window library comes from the program's own bytes, through a memory
// file sealed against change that the running program keeps open.
TEST_F(ProgramTest, TheProgramAloneInAFolderOfItsOwnOpensItsWindowFromItsOwnBytes) {
  wevi_test::TempDir dir;
  const std::filesystem::path program = dir / "wevi-remote";
  wevi_test::place_program(WEVI_REMOTE_PATH, program);
  auto app = rig_->start(program.string());
  ASSERT_TRUE(rig_->wait_log("window main page loaded")) << app->describe() << rig_->log();
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->visible_windows_of(app->pid()).size() == 1; }));

  const std::filesystem::path proc = "/proc/" + std::to_string(app->pid());
  std::optional<std::filesystem::path> memory_file;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("/memfd:libwevi-remote-gui.so"))
      memory_file = fd.path();
  }
  ASSERT_TRUE(memory_file) << "no memory file of the window library";
  const int fd = ::open(memory_file->c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  ::close(fd);
  EXPECT_TRUE(wevi_test::file_text(*memory_file) == wevi_test::file_text(WEVI_GUI_LIBRARY_PATH))
      << "another library than the built one";
  EXPECT_NE(wevi_test::file_text(proc / "maps").find("/memfd:libwevi-remote-gui.so"), std::string::npos);

  auto version = rig_->start(program.string(), {"--version"});
  EXPECT_EQ(version->wait_exit(), 0) << version->describe();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "only the program";
  EXPECT_TRUE(app->running()) << app->describe();
}

TEST_F(ProgramTest, TheLoginWindowAgentRunsWithoutWindowsOrEndpointButWithItsWatcher) {
  auto agent = rig_->start(FRAME_APP_PATH, {"--loginwindow-agent"});
  // The configured main window exists, hidden.
  ASSERT_TRUE(wevi_test::wait_until([&] { return !rig_->visible_windows_of(agent->pid(), false).empty(); }))
      << agent->describe();
  EXPECT_TRUE(rig_->visible_windows_of(agent->pid()).empty());
  // The watcher takes a hand-off signal even here, and shows the main window.
  wevi_test::write_file(rig_->data() / "wake.signal", "wake");
  EXPECT_TRUE(wevi_test::wait_until([&] { return !std::filesystem::exists(rig_->data() / "wake.signal"); }))
      << agent->describe();
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->visible_windows_of(agent->pid()).size() == 1; }));
  EXPECT_TRUE(agent->running()) << agent->describe();
  EXPECT_FALSE(std::filesystem::exists(rig_->data() / ".mcp_port"));
  EXPECT_FALSE(std::filesystem::exists(rig_->data() / "diagnostics")) << "no log for the agent";
}

TEST_F(ProgramTest, TheRealProgramKeepsItsOtherModes) {
  auto version = rig_->start(WEVI_REMOTE_PATH, {"--version"});
  EXPECT_EQ(version->wait_exit(), 0);
  EXPECT_NE(version->log().find("0.1.8.0065"), std::string::npos) << version->describe();
  auto watchdog = rig_->start(WEVI_REMOTE_PATH, {"--crash-watchdog", "1", rig_->data().string()});
  EXPECT_EQ(watchdog->wait_exit(), 0) << watchdog->describe();
  // A mistyped word with the display there: the command line's error, not a window.
  auto mistyped = rig_->start(WEVI_REMOTE_PATH, {"conect", "host"});
  EXPECT_EQ(mistyped->wait_exit(), 2) << mistyped->describe();
  EXPECT_NE(mistyped->log().find("error: unknown top-level command 'conect'; run 'wevi-remote --help' (expected "
                                 "'help', 'login', 'logout', 'enroll', 'bind', 'auth', 'remote', 'zivara' or 'mcp')"),
            std::string::npos)
      << mistyped->describe();
  EXPECT_FALSE(std::filesystem::exists(rig_->data() / "diagnostics")) << "no graphical start";
}

TEST_F(ProgramTest, ASecondInstanceHandsItsLinkOverAndTheHiddenMainWindowComesForward) {
  auto first = start_first({"--minimized"});  // silent autostart is on: the window starts hidden
  EXPECT_TRUE(rig_->visible_windows("^Wevi Zivara$").empty());
  auto second = rig_->start(FRAME_APP_PATH, {kHandedLink});
  EXPECT_EQ(second->wait_exit(), 0) << second->describe();
  ASSERT_TRUE(rig_->wait_log("main got zivara-launch-uri {\"host\":\"h1\",\"target\":\"t1\"", 5s)) << rig_->log();
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->visible_windows("^Wevi Zivara$").size() == 1; }, 5s));
  EXPECT_EQ(rig_->count_in_log("page ready standalone"), 0u);
  // A second instance without anything to hand over only wakes the first.
  auto third = rig_->start(FRAME_APP_PATH);
  EXPECT_EQ(third->wait_exit(), 0) << third->describe();
  EXPECT_FALSE(std::filesystem::exists(rig_->data() / "wake_args.json"));
  EXPECT_TRUE(first->running());
}

// A second start of the program itself on the same data directory wakes the running one,
// whose hidden window comes forward, ends with 0 and says so in one line on stdout, nothing
// else; one at login ("--autostart") wakes nobody and says only that it runs.
TEST_F(ProgramTest, ASecondStartOfTheRealProgramSaysInOneLineThatTheRunningWindowCameForward) {
  auto first = rig_->start(WEVI_REMOTE_PATH, {"--minimized"});  // silent autostart is on: hidden
  ASSERT_TRUE(wevi_test::wait_until([&] { return std::filesystem::exists(rig_->data() / ".mcp_port"); }))
      << first->describe();
  const std::string running = "Wevi Zivara is already running for " + rig_->data().string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::size_t windows_after;
  };
  const Case cases[] = {
      {{"--autostart"}, running + ".\n", 0},
      {{}, running + "; its window was brought to the front.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv{"ip", "netns", "exec", rig_->ns(), WEVI_REMOTE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto second = wevi_test::run_program(std::move(argv), "");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, c.line);
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(
        wevi_test::wait_until([&] { return rig_->visible_windows("^Wevi Zivara$").size() == c.windows_after; }, 10s));
  }
  EXPECT_TRUE(first->running()) << first->describe();
}

TEST_F(ProgramTest, AStandaloneLinkOfASecondInstanceOpensItsWindowInTheFirst) {
  auto first = start_first();
  auto second = rig_->start(FRAME_APP_PATH, {"--launch-uri", kStandaloneLink});
  EXPECT_EQ(second->wait_exit(), 0) << second->describe();
  ASSERT_TRUE(rig_->wait_log("page ready standalone", 10s)) << rig_->log();
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->visible_windows("^com.example.solo$").size() == 1; }, 5s));
  EXPECT_EQ(rig_->count_in_log("got zivara-launch-uri"), 0u);
}

TEST_F(ProgramTest, TwoHandedOverPackagesArriveAsTwoEventsInOrder) {
  const auto one = (rig_->tmp().path() / "one.apk").string();
  const auto two = (rig_->tmp().path() / "Two.APKS").string();
  wevi_test::write_file(one, "PK");
  wevi_test::write_file(two, "PK");
  auto first = start_first();
  auto second = rig_->start(FRAME_APP_PATH, {one, (rig_->tmp().path() / "missing.apk").string(), two});
  EXPECT_EQ(second->wait_exit(), 0) << second->describe();
  ASSERT_TRUE(rig_->wait_log("main got zivara-package-opened \"" + two + "\"", 5s)) << rig_->log();
  const std::string log = rig_->log();
  const auto at_one = log.find("main got zivara-package-opened \"" + one + "\"");
  ASSERT_NE(at_one, std::string::npos) << log;
  EXPECT_LT(at_one, log.find("main got zivara-package-opened \"" + two + "\""));
  EXPECT_EQ(rig_->count_in_log("got zivara-package-opened"), 2u);
}

TEST_F(ProgramTest, WithCloseToTrayOffClosingTheMainWindowEndsTheProcessAfterOneCleanExit) {
  with_host_settings([](auto& host) { host.close_to_tray = false; });
  auto app = start_first();
  std::vector<std::string> ids;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (ids = rig_->visible_windows("^Wevi Zivara$")).size() == 1; }));
  ASSERT_TRUE(rig_->send_close_request(ids[0]));
  EXPECT_EQ(app->wait_exit(), 0) << app->describe();
  const std::string err = app->log();
  const auto first = err.find("crash guard: clean exit " + rig_->data().string());
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("crash guard: clean exit", first + 1), std::string::npos) << err;
}

TEST_F(ProgramTest, WithATrayAndCloseToTrayOnClosingTheMainWindowOnlyHidesIt) {
  SessionBus bus(rig_->ns());
  ASSERT_TRUE(bus.ok()) << "no session bus with a watcher";
  wevi_test::ScopedEnv session;
  session.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto app = start_first();
  EXPECT_EQ(rig_->log().find("no tray icon"), std::string::npos) << rig_->log();
  std::vector<std::string> ids;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (ids = rig_->visible_windows("^Wevi Zivara$")).size() == 1; }));
  ASSERT_TRUE(rig_->send_close_request(ids[0]));
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->visible_windows("^Wevi Zivara$").empty(); }));
  EXPECT_TRUE(app->running());
  EXPECT_EQ(app->log().find("crash guard: clean exit"), std::string::npos) << app->describe();
  // Woken by a second instance, the same window comes back.
  auto second = rig_->start(FRAME_APP_PATH);
  EXPECT_EQ(second->wait_exit(), 0) << second->describe();
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig_->visible_windows("^Wevi Zivara$") == ids; }));
  EXPECT_EQ(rig_->count_in_log("page ready main"), 1u) << "the window was not built again";
}

TEST_F(ProgramTest, WithoutATrayTheCloseOfTheMainWindowEndsTheProcessEvenWithCloseToTrayOn) {
  // No status-notifier watcher in the rig: a hidden window could never come back.
  auto app = start_first();
  std::vector<std::string> ids;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (ids = rig_->visible_windows("^Wevi Zivara$")).size() == 1; }));
  ASSERT_TRUE(rig_->send_close_request(ids[0]));
  EXPECT_EQ(app->wait_exit(), 0) << app->describe();
  EXPECT_NE(app->log().find("crash guard: clean exit"), std::string::npos) << app->describe();
}

TEST_F(ProgramTest, CrashDialogModeShowsOnlyTheDialogInItsLanguageAndEndsWithIt) {
  wevi_test::write_file(rig_->data() / "ui_preferences.json", R"({"language":"zh-CN","theme":"dark"})");
  auto normal = start_first();  // a crash dialog takes no instance lock
  auto dialog = rig_->start(FRAME_APP_PATH, {"--crash-dialog", "/reports/r1.json"});
  // Such a process keeps no log: the dialog's window is the sign.
  std::vector<std::string> ids;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (ids = rig_->visible_windows_of(dialog->pid())).size() == 1; }))
      << dialog->describe();
  EXPECT_EQ(rig_->window_name(ids[0]), "Wevi 远程 · 崩溃诊断与匿名上报");
  const auto g = geometry(*rig_, ids[0]);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 560);
  EXPECT_EQ(g->height, 620);
  EXPECT_TRUE(wevi_test::wait_until([&] { return all_pixels(middle_pixels(*g), 20, 140, 60); }, 30s));
  EXPECT_NE(dialog->log().find("crash guard: report /reports/r1.json"), std::string::npos) << dialog->describe();
  ASSERT_TRUE(rig_->send_close_request(ids[0]));
  EXPECT_EQ(dialog->wait_exit(), 0) << dialog->describe();
  EXPECT_TRUE(normal->running());
}

TEST_F(ProgramTest, RememberedHostingIsResumedAndOurControllerListsItsTargets) {
  rig_->remember_hosting("482913");
  auto app = rig_->start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(rig_->wait_log("window main page loaded")) << app->describe() << rig_->log();
  const auto targets = wevi_test::netns::in_netns(rig_->ns(), [&]() -> std::expected<std::size_t, std::string> {
    asio::io_context io;
    auto client = connect_to_program(io, "Frame Test", "482913");
    if (!client) return std::unexpected(client.error());
    const std::size_t count = (*client)->cached_targets().size();
    disconnect_from_program(io, *client);
    return count;
  });
  ASSERT_TRUE(targets) << targets.error() << rig_->log();
  EXPECT_GE(*targets, 1u);
}

// With a private cloud configured, the restored hosting waits in the private
// cloud's room of this device's peer code (the test cloud in the rig's
// namespace is the node), and our controller reaches the program there.
TEST_F(ProgramTest, ARestoredHostWithAPrivateCloudIsReachedByItsPeerCodeThroughIt) {
  rig_->remember_hosting("482913");
  const std::string device_id = wevi_test::read_file(rig_->data() / "device-id.txt").value_or("");
  ASSERT_FALSE(device_id.empty());
  const std::string code = wevi_proto::cloud::derive_peer_code(device_id);
  auto cloud = wevi_test::netns::in_netns(rig_->ns(), [] { return std::make_unique<wevi_test::CloudFixture>(); });
  ASSERT_TRUE(cloud && cloud->started());
  const std::string key = "node-key-" + std::to_string(std::random_device{}());
  ASSERT_TRUE(cloud->script(
      {{"cmd", "self_hosted"}, {"access_key", key}, {"peers", nlohmann::json::array()}, {"rooms", true}}));
  const std::string node = "ws://127.0.0.1:" + std::to_string(cloud->port());
  ASSERT_TRUE(wevi_zivara::cloud::save_standby_self_hosted(rig_->data(), {node, code, key}));

  auto app = rig_->start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(rig_->wait_log("window main page loaded")) << app->describe() << rig_->log();
  ASSERT_FALSE(cloud->wait_relay_event("relay_waiting", "/v1/relay/" + code, 1, 60s).empty()) << rig_->log();
  const auto reached = wevi_test::netns::in_netns(rig_->ns(), [&]() -> std::expected<std::string, std::string> {
    asio::io_context io;
    wevi_zivara::cloud::SelfHostedRoomRequest r;
    r.security_pin = "482913";
    r.relay_address = node;
    r.room_id = code;
    r.controller_device_name = "Frame Test";
    r.controller_platform = "linux";
    r.access_key = key;
    auto fut = asio::co_spawn(io, wevi_zivara::cloud::connect_self_hosted_room(std::move(r)), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      io.run_for(50ms);
    if (fut.wait_for(0s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    auto client = fut.get();
    if (!client) return std::unexpected(client.error());
    std::string host_id = (*client)->identity.host_id;
    disconnect_from_program(io, *client);
    return host_id;
  });
  ASSERT_TRUE(reached) << reached.error() << rig_->log();
  EXPECT_EQ(*reached, device_id);
}

// The real program with its crash guard: its marker written and its watchdog
// ("--crash-watchdog <pid> <folder>") beside it, once its main page is up.
struct Guarded {
  std::unique_ptr<wevi_test::Peer> app;
  std::filesystem::path folder;
  pid_t watchdog = 0;
};

Guarded start_guarded(ProgramRig& rig) {
  Guarded g;
  g.app = rig.start(WEVI_REMOTE_PATH);
  g.folder = rig.data() / "crash_guard";
  EXPECT_TRUE(rig.wait_log("window main page loaded")) << g.app->describe() << rig.log();
  const auto pid = static_cast<std::uint32_t>(g.app->pid());
  EXPECT_TRUE(std::filesystem::exists(wevi_proto::crash::marker_path(g.folder, pid)));
  EXPECT_TRUE(wevi_test::wait_until([&] {
    for (const auto& p : wevi_test::processes_mentioning(g.folder.string()))
      if (p.argv.size() == 4 && p.argv[1] == "--crash-watchdog" && p.argv[2] == std::to_string(pid)) g.watchdog = p.pid;
    return g.watchdog != 0;
  }));
  return g;
}

// Gone, or ended and waiting for a parent that is not ours to reap it.
bool ended(pid_t pid) {
  const auto p = wevi_test::read_process(pid);
  return !p || p->state == 'Z';
}

std::vector<std::filesystem::path> pending_reports(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with("pending_")) out.push_back(e.path());
  return out;
}

TEST_F(ProgramTest, AFatalSignalOfTheRealProgramLeavesAReportAndStartsTheCrashDialog) {
  auto g = start_guarded(*rig_);
  ASSERT_NE(g.watchdog, 0);
  ::kill(g.app->pid(), SIGSEGV);
  EXPECT_EQ(g.app->wait_exit(), -1) << "ended by the signal";
  std::vector<std::filesystem::path> reports;
  ASSERT_TRUE(wevi_test::wait_until([&] { return !(reports = pending_reports(g.folder)).empty(); })) << rig_->log();
  ASSERT_EQ(reports.size(), 1u);
  const auto report = wevi_proto::crash::read_pending_report(wevi_test::file_text(reports[0]));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->crash_kind, "native_signal");
  EXPECT_EQ(report->signal_or_code, "SIGSEGV (11)");
  EXPECT_EQ(report->product, "wevi-remote");
  EXPECT_EQ(report->app_version, "0.1.8.0065");
  // The program again, showing the dialog on that report, until we end it.
  pid_t dialog = 0;
  ASSERT_TRUE(wevi_test::wait_until([&] {
    for (const auto& p : wevi_test::processes_mentioning(reports[0].string()))
      if (p.argv.size() == 3 && p.argv[1] == "--crash-dialog" && p.argv[2] == reports[0].string()) dialog = p.pid;
    return dialog != 0;
  }));
  EXPECT_TRUE(wevi_test::wait_until([&] { return ended(g.watchdog); }));
  ::kill(dialog, SIGKILL);
  EXPECT_TRUE(wevi_test::wait_until([&] { return ended(dialog); }));
  EXPECT_FALSE(
      std::filesystem::exists(wevi_proto::crash::marker_path(g.folder, static_cast<std::uint32_t>(g.app->pid()))));
}

// One variable of a process's environment as it was started; none when it has none.
std::optional<std::string> environment_variable(pid_t pid, const std::string& name) {
  const std::string text = wevi_test::file_text("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = name + "=";
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\0', at), text.size());
    if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

// The crash dialog's page has read its report: its "Send report" button, in the light
// theme's accent colour (#1a5fd0), is drawn.
bool dialog_shows_its_report(const std::string& window) {
  const std::string rgb = wevi_test::netns::capture("import -window " + window + " -depth 8 rgb:- 2>/dev/null");
  std::size_t accent = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    if (static_cast<unsigned char>(rgb[i]) == 0x1a && static_cast<unsigned char>(rgb[i + 1]) == 0x5f &&
        static_cast<unsigned char>(rgb[i + 2]) == 0xd0)
      ++accent;
  return accent >= 1000;
}

// "Don't send" on the crash dialog's page that shows its report, "start again" ticked as it
// opens. A click on the empty foot of the page gives the page the keyboard and puts its
// start after everything, so the second element back is that button.
void press_dont_send(const ProgramRig& rig, const std::string& window) {
  const auto g = geometry(rig, window);
  if (!g) return;
  (void)rig.xdotool("windowfocus --sync " + window + " mousemove --window " + window + " " +
                    std::to_string(g->width / 2) + " " + std::to_string(g->height - 10) + " click 1");
  (void)rig.xdotool("key --clearmodifiers shift+Tab shift+Tab Return");
}

// Every process started with the rig's data directory (the program, its watchdog, dialog and
// relaunch, their web processes) ended with the test, whatever became of their parents.
struct EndsWithTheTest {
  std::string entry;
  ~EndsWithTheTest() {
    for (const auto& p : wevi_test::list_processes())
      if (p.pid != ::getpid() &&
          wevi_test::file_text("/proc/" + std::to_string(p.pid) + "/environ").find(entry) != std::string::npos)
        ::kill(p.pid, SIGKILL);
  }
};

TEST_F(ProgramTest, TheDialogOfACrashStartsTheProgramAgainInTheSessionTheCrashedOneRanIn) {
  EndsWithTheTest cleanup{std::string("WEVI_ZIVARA_DATA_DIR=") + rig_->data().string() + '\0'};
  SessionBus bus(rig_->ns());
  ASSERT_TRUE(bus.ok()) << "no session bus with a watcher";
  wevi_test::ScopedEnv session;
  session.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto g = start_guarded(*rig_);
  ASSERT_NE(g.watchdog, 0);
  const pid_t first = g.app->pid();
  ASSERT_TRUE(wevi_test::wait_until([&] { return bus.tray_item_owners() == std::vector<pid_t>{first}; }))
      << "the first instance's tray icon never registered" << rig_->log();
  const std::vector<std::string> session_variables = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"};
  std::vector<std::optional<std::string>> session_of_first;
  for (const auto& name : session_variables) session_of_first.push_back(environment_variable(first, name));
  ASSERT_EQ(session_of_first[0], bus.address());

  ::kill(first, SIGSEGV);
  EXPECT_EQ(g.app->wait_exit(), -1) << "ended by the signal";
  pid_t dialog = 0;
  ASSERT_TRUE(wevi_test::wait_until([&] {
    for (const auto& p : wevi_test::processes_mentioning(g.folder.string()))
      if (p.argv.size() == 3 && p.argv[1] == "--crash-dialog") dialog = p.pid;
    return dialog != 0;
  })) << rig_->log();
  std::vector<std::string> windows;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (windows = rig_->visible_windows_of(dialog)).size() == 1; }));
  ASSERT_TRUE(wevi_test::wait_until([&] { return dialog_shows_its_report(windows[0]); }));

  press_dont_send(*rig_, windows[0]);

  // The program back: its tray icon registers with the same watcher.
  pid_t second = 0;
  ASSERT_TRUE(wevi_test::wait_until([&] {
    for (const pid_t owner : bus.tray_item_owners())
      if (owner != first) second = owner;
    return second != 0;
  })) << "no tray icon of a relaunched program"
      << rig_->log();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/exe"),
            std::filesystem::canonical(WEVI_REMOTE_PATH));
  EXPECT_EQ(wevi_test::read_process(second).value_or(wevi_test::ProcessEntry{}).argv.size(), 1u)
      << "a plain start, not a dialog";
  for (std::size_t i = 0; i < session_variables.size(); ++i)
    EXPECT_EQ(environment_variable(second, session_variables[i]), session_of_first[i]) << session_variables[i];
  EXPECT_TRUE(wevi_test::wait_until([&] { return ended(dialog); })) << "the dialog ends with its relaunch";
}

TEST_F(ProgramTest, SigtermEndsTheRealProgramWithoutAReportOrADialog) {
  auto g = start_guarded(*rig_);
  ASSERT_NE(g.watchdog, 0);
  ::kill(g.app->pid(), SIGTERM);
  EXPECT_EQ(g.app->wait_exit(), -1) << "ended by the signal, after its orderly end" << g.app->describe();
  EXPECT_TRUE(wevi_test::wait_until([&] { return ended(g.watchdog); }));
  EXPECT_TRUE(pending_reports(g.folder).empty());
  EXPECT_FALSE(
      std::filesystem::exists(wevi_proto::crash::marker_path(g.folder, static_cast<std::uint32_t>(g.app->pid()))));
  for (const auto& p : wevi_test::processes_mentioning(rig_->data().string()))
    EXPECT_TRUE(p.argv.size() < 2 || p.argv[1] != "--crash-dialog") << p.pid;
}

}  // namespace
