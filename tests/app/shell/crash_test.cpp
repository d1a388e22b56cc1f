// A web process that dies for real (SIGKILL from the test): the page is
// reloaded at most 3 times a minute, with one WARN line for every crash.
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "proto/diag/diag.hpp"
#include "shell_fixture.hpp"
#include "support/temp_files.hpp"

namespace shell_test {
namespace {

// The live WebKitWebProcess children of this test program, the web processes
// of its views (the shell starts them; no sandbox puts another process between).
// A child or a thread may end while it is read: its files then read as empty.
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(wevi_test::file_text(task.path() / "children"));
    for (pid_t p; children >> p;) {
      const std::string stat = wevi_test::file_text("/proc/" + std::to_string(p) + "/stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
      if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && stat[close + 2] != 'Z') out.insert(p);
    }
  }
  return out;
}

// The WARN and ERROR lines of the diagnostic log, as its crash hook sees them.
std::mutex lines_mutex;
std::vector<std::string> warn_lines;

void keep_line(std::string_view line) {
  std::lock_guard lock(lines_mutex);
  warn_lines.emplace_back(line);
}

std::vector<std::string> lines() {
  std::lock_guard lock(lines_mutex);
  return warn_lines;
}

class CrashTest : public ShellTest {
 protected:
  void SetUp() override {
    // Web processes of an earlier test's shell may still be on their way out.
    seen_ = web_processes();
    ShellTest::SetUp();
    warn_lines.clear();
    wevi_proto::diag::set_crash_breadcrumb_hook(keep_line);
  }
  void TearDown() override {
    wevi_proto::diag::set_crash_breadcrumb_hook(nullptr);
    ShellTest::TearDown();
  }

  // Kills the view's web process; afterwards `relaunched` tells whether the
  // shell started a new one from its crash handler (a reload does at once).
  void kill_web_process(WebKitWebView* view) {
    std::set<pid_t> victims;
    for (pid_t p : web_processes())
      if (!seen_.contains(p)) victims.insert(p);
    ASSERT_EQ(victims.size(), 1u) << "one view, one web process";
    seen_.insert(victims.begin(), victims.end());
    relaunched_ = std::nullopt;
    ready_["main"] = false;
    const gulong id =
        g_signal_connect_after(view, "web-process-terminated",
                               G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                                 auto& self = *static_cast<CrashTest*>(data);
                                 bool fresh = false;
                                 for (pid_t p : web_processes()) fresh |= !self.seen_.contains(p);
                                 self.relaunched_ = fresh;
                               }),
                               this);
    ASSERT_EQ(::kill(*victims.begin(), SIGKILL), 0);
    EXPECT_TRUE(spin_until([&] { return relaunched_.has_value(); }, 20s)) << "the crash was never reported";
    g_signal_handler_disconnect(view, id);
  }

  std::set<pid_t> seen_;  // killed so far, or there before the test
  std::optional<bool> relaunched_;
};

const std::string kReloaded = "[WARN] [webview.fatal] web process of window main ended (crashed); reloading the page";
const std::string kRefused =
    "[WARN] [webview.fatal] web process of window main ended (crashed); not reloaded: 3 reloads within a minute";

}  // namespace

TEST_F(CrashTest, CrashedPageIsReloadedAtMostThreeTimesAMinute) {
  WebKitWebView* view = open("main");
  ASSERT_TRUE(view);
  const auto start = now_;
  std::vector<std::string> want;
  // Each step: when the crash happens (seconds after the first) and whether
  // the page comes back; the minute counts back from each crash.
  const struct {
    int at;
    bool reloaded;
  } steps[] = {{0, true}, {20, true}, {40, true}, {50, false}, {61, true}, {62, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    now_ = start + std::chrono::seconds(step.at);
    ASSERT_NO_FATAL_FAILURE(kill_web_process(view));
    want.push_back(step.reloaded ? kReloaded : kRefused);
    EXPECT_EQ(lines(), want);
    EXPECT_EQ(relaunched_, step.reloaded);
    if (step.reloaded) {
      ASSERT_TRUE(spin_until([&] { return ready_["main"]; })) << "the page did not come back";
    } else {
      // Not reloaded: the view stays without a web process until someone reloads it.
      EXPECT_FALSE(ready_["main"]);
      webkit_web_view_reload(view);
      ASSERT_TRUE(spin_until([&] { return ready_["main"]; })) << "the page did not come back by hand";
    }
  }
  EXPECT_EQ(js(view, "return location.href;").value, "\"wevi://localhost/index.html\"");
}

}  // namespace shell_test
