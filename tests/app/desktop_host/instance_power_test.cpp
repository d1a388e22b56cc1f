// The single-instance lock between two processes, the session lock query over a fake loginctl
// and the power request over fake systemctl/loginctl with a temporary sysfs tree.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/tool_box.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;

// A second process that takes the lock of `dir` and holds it until killed.
pid_t hold_lock_in_child(const std::filesystem::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    LinuxDesktop d(HostEnv{});
    const char ok = d.try_acquire_single_instance_or_signal_existing(dir, false, {}) ? '1' : '0';
    [[maybe_unused]] auto n = ::write(fds[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(fds[1]);
  char got = 0;
  const bool ready = ::read(fds[0], &got, 1) == 1 && got == '1';
  ::close(fds[0]);
  if (!ready && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(SingleInstance, SecondProcessSignalsTheFirstAndTakesOverAfterItDies) {
  wevi_test::TempDir tmp;
  const auto dir = tmp.path() / "new" / "data";  // does not exist yet
  const pid_t first = hold_lock_in_child(dir);
  ASSERT_GT(first, 0);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "wevi-remote-instance.lock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  LinuxDesktop d(HostEnv{});
  const std::vector<std::string> autostart{"wevi-remote", "--autostart"};
  EXPECT_FALSE(d.try_acquire_single_instance_or_signal_existing(dir, false, autostart));
  EXPECT_FALSE(std::filesystem::exists(dir / "wake.signal"));
  EXPECT_FALSE(d.try_acquire_single_instance_or_signal_existing(dir, false, {}));
  EXPECT_EQ(wevi_test::read_file(dir / "wake.signal"), "wake");
  EXPECT_TRUE(d.try_acquire_single_instance_or_signal_existing(dir, true, {}));  // skip: no guard

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_TRUE(d.try_acquire_single_instance_or_signal_existing(dir, false, {}));
  // Now this process holds it: another process is refused.
  const pid_t third = hold_lock_in_child(dir);
  EXPECT_EQ(third, -1);
}

TEST(SingleInstance, ALinkedLockFileIsNotFollowed) {
  wevi_test::TempDir tmp;
  const auto target = tmp.path() / "elsewhere";
  std::filesystem::create_symlink(target, tmp.path() / "wevi-remote-instance.lock");
  LinuxDesktop d(HostEnv{});
  EXPECT_TRUE(d.try_acquire_single_instance_or_signal_existing(tmp.path(), false, {}));  // runs unguarded
  EXPECT_FALSE(std::filesystem::exists(target));
}

struct LockCase {
  const char* name;
  const char* loginctl;  // fake body, or nullptr for none on PATH
  std::vector<std::string> vars;
  std::optional<bool> expected;
  std::string expected_log;
  bool bus_socket = true;  // whether the system bus's socket exists
};

TEST(SessionLock, LoginctlAnswersAndFallbacks) {
  const std::string first = "loginctl show-session auto -p LockedHint --value\n";
  const LockCase cases[] = {
      {"first_call_yes", "printf 'YES\\n'", {}, true, first},
      {"second_call_no",
       "if [ \"$2\" = auto ]; then exit 1; fi; printf 'LockedHint=no\\n'",
       {"XDG_SESSION_ID= 7 "},
       false,
       first + "loginctl show-session 7 -p LockedHint\n"},
      {"undecided_with_display", "printf 'LockedHint=maybe\\n'", {"DISPLAY=:1"}, false, first},
      {"undecided_without_session", "printf 'perhaps'", {}, std::nullopt, first},
      {"no_loginctl_display", nullptr, {"DISPLAY=:1"}, false, ""},
      {"no_loginctl_nothing", nullptr, {}, std::nullopt, ""},
      // Without a system bus loginctl cannot answer, so it is not started.
      {"no_bus_display", "printf 'yes\\n'", {"DISPLAY=:1", "XDG_SESSION_ID=7"}, false, "", false},
      {"no_bus_nothing", "printf 'yes\\n'", {}, std::nullopt, "", false},
      {"bus_named_by_variable", "printf 'yes\\n'", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/x"}, true, first, false},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::ToolBox box;
    if (c.loginctl) box.logging_script("loginctl", c.loginctl);
    if (!c.bus_socket) std::filesystem::remove(box.system_bus_socket());
    HostEnv env = box.env();
    for (const auto& v : c.vars) env.variables.push_back(v);
    LinuxDesktop desktop(env);
    desktop.program_times = wevi_test::generous_program_times();
    EXPECT_EQ(desktop.query_session_lock_state(), c.expected);
    EXPECT_EQ(box.log(), c.expected_log);
  }
}

class PowerBox {
 public:
  PowerBox(std::optional<std::string> state, std::optional<std::string> disk) {
    std::filesystem::create_directories(box.root() / "sys" / "power");
    if (state) wevi_test::write_file(box.root() / "sys" / "power" / "state", *state);
    if (disk) wevi_test::write_file(box.root() / "sys" / "power" / "disk", *disk);
  }
  wevi_test::ToolBox box;
};

TEST(PowerSuspend, KernelSupportDecidesRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> state, disk;
    bool hibernate;
    bool ok;
    std::string refusal;
  };
  const std::string no_sleep =
      "CAPABILITY_UNSUPPORTED: Linux kernel /sys/power/state does not support system sleep ('mem'/'freeze') on this "
      "host";
  const std::string no_hibernate =
      "CAPABILITY_UNSUPPORTED: Linux kernel /sys/power/state does not support hibernation ('disk') on this host "
      "(swap/resume may not be configured)";
  const Case cases[] = {
      {"freeze_only_sleeps", "freeze\n", std::nullopt, false, true, ""},
      {"standby_sleeps", "standby disk", "[disabled]", false, true, ""},
      {"no_sleep_word", "disk\n", std::nullopt, false, false, no_sleep},
      {"disabled_disk", "freeze mem disk\n", "[disabled] shutdown", true, false, no_hibernate},
      {"unreadable_disk_hibernates", "mem disk\n", std::nullopt, true, true, ""},
      {"no_disk_word", "mem\n", "[platform]", true, false, no_hibernate},
      {"Mem_is_not_mem", "Mem\n", std::nullopt, false, false, no_sleep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerBox p(c.state, c.disk);
    p.box.logging_script("systemctl");
    const auto r = LinuxDesktop(p.box.env()).schedule_linux_power_suspend(c.hibernate);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
  PowerBox missing(std::nullopt, std::nullopt);
  missing.box.logging_script("systemctl");
  const auto r = LinuxDesktop(missing.box.env()).schedule_linux_power_suspend(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CAPABILITY_UNSUPPORTED: unable to read /sys/power/state on Linux host: "))
      << r.error();
  EXPECT_GT(r.error().size(),
            std::string("CAPABILITY_UNSUPPORTED: unable to read /sys/power/state on Linux host: ").size());
  PowerBox no_tools("mem", std::nullopt);
  EXPECT_EQ(LinuxDesktop(no_tools.box.env()).schedule_linux_power_suspend(false),
            std::unexpected<std::string>(
                "CAPABILITY_UNSUPPORTED: neither systemctl nor loginctl is available to trigger power suspend"));
}

TEST(PowerSuspend, AnswersAtOnceRunsLaterOneRequestAtATime) {
  PowerBox p("freeze mem disk", std::nullopt);
  p.box.logging_script("systemctl", "exit 1");  // fails: loginctl follows
  p.box.logging_script("loginctl");
  LinuxDesktop d(p.box.env());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.schedule_linux_power_suspend(false), "scheduled Linux sleep (800ms flush delay)");
  // A second request while the first waits gets the first one's answer and starts nothing.
  EXPECT_EQ(d.schedule_linux_power_suspend(true), "scheduled Linux sleep (800ms flush delay)");
  EXPECT_EQ(p.box.log(), "");
  ASSERT_TRUE(wevi_test::wait_until([&] { return p.box.log() == "systemctl suspend\nloginctl suspend\n"; }))
      << p.box.log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPowerDelay);
  // Once it ran, a new request is taken.
  ASSERT_TRUE(wevi_test::wait_until(
      [&] { return d.schedule_linux_power_suspend(true) == "scheduled Linux hibernate (800ms flush delay)"; }));
  EXPECT_TRUE(wevi_test::wait_until([&] { return p.box.log().ends_with("loginctl hibernate\n"); })) << p.box.log();
}

}  // namespace
