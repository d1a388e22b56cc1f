#pragma once
// The crash fixture as a real child of the test, in a folder of its own:
//
//   CrashChild c({"segv"});                 tests/support/crash_fixture <dir>/data segv
//   c.wait_ready();                         its "ready <pid>" line
//   auto end = c.wait_end();                how it ended, left unreaped (a zombie)
//   c.wait_dialogs(1);                      "--crash-dialog <report>" starts it logged
//   c.reap();                               then the watchdog and dialog it left behind
//
// The test process is a child subreaper: the watchdog and the dialog become its
// children once their parents end, and reap() waits for them too. Every wait ends
// at a deadline.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/processes.hpp"
#include "support/temp_files.hpp"

extern char** environ;

namespace crash_test {

using namespace std::chrono_literals;

// How a process ended: by a signal (its number) or with an exit status.
struct End {
  bool signaled = false;
  int value = 0;
  friend bool operator==(const End&, const End&) = default;
};
inline End by_signal(int sig) { return {true, sig}; }
inline End exited(int status) { return {false, status}; }
inline std::string describe(const End& e) { return (e.signaled ? "signal " : "exit ") + std::to_string(e.value); }

class CrashChild {
 public:
  // `extra_env`: NAME=value entries added to the test's own environment.
  explicit CrashChild(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    wevi_test::become_child_subreaper();
    before_ = wevi_test::child_pids();
    std::filesystem::create_directories(data());
    std::vector<std::string> argv{CRASH_FIXTURE_PATH, data().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("WEVI_CRASH_DIALOG_LOG=" + dialog_log().string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> raw_argv, raw_env;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawn(&pid_, raw_argv[0], &fa, nullptr, raw_argv.data(), raw_env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CrashChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Whatever it left must not outlive the test.
    for (const auto& p : wevi_test::processes_mentioning(dir_.path().string())) ::kill(p.pid, SIGKILL);
    (void)wevi_test::reap_new_children(before_, 10s);
  }
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path folder() const { return data() / "crash_guard"; }
  std::filesystem::path dialog_log() const { return dir_.path() / "dialogs.log"; }
  std::filesystem::path out_log() const { return dir_.path() / "out.log"; }
  std::string output() const { return wevi_test::file_text(out_log()); }
  std::string describe_all() const { return "fixture output:\n" + output(); }

  bool wait_output(std::string_view text, std::chrono::milliseconds limit = wevi_test::kReadyLimit) const {
    return wevi_test::wait_until([&] { return output().find(text) != std::string::npos; }, limit);
  }
  bool wait_ready() const { return wait_output("ready " + std::to_string(pid_) + "\n"); }

  // Waits for the end without reaping: the zombie keeps its id meanwhile.
  std::optional<End> wait_end(std::chrono::milliseconds limit = wevi_test::kReadyLimit) {
    std::optional<End> end;
    wevi_test::wait_until(
        [&] {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return false;
          end = info.si_code == CLD_EXITED ? exited(info.si_status) : by_signal(info.si_status);
          return true;
        },
        limit);
    return end;
  }

  // The reports the dialog was started on, in order.
  std::vector<std::string> dialogs() const {
    std::vector<std::string> out;
    std::istringstream in(wevi_test::file_text(dialog_log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_dialogs(std::size_t n, std::chrono::milliseconds limit = wevi_test::kReadyLimit) const {
    return wevi_test::wait_until([&] { return dialogs().size() >= n; }, limit);
  }

  // Reaps the fixture, then its watchdog and dialog as they end; true when none is left
  // running or unreaped.
  bool reap(std::chrono::milliseconds limit = wevi_test::kReadyLimit) {
    if (pid_ > 0 && !reaped_) {
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
    return wevi_test::reap_new_children(before_, limit) &&
           wevi_test::processes_mentioning(dir_.path().string()).empty();
  }

  // The names in the crash guard folder, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  wevi_test::TempDir dir_;
  std::set<pid_t> before_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace crash_test
