// A guarded process for the crash guard's tests: it installs the hooks in a
// data directory, starts its watchdog (itself, "--crash-watchdog"), records
// breadcrumbs, prints "ready <pid>" and then ends as told.
//
//   crash_fixture <data_dir> <end> [options]
//     ends:   segv     a write through a null pointer
//             abort    abort()
//             throw    an exception escaping a second thread (message: --message)
//             wait     blocks until a signal ends it
//             spin     a second thread records breadcrumbs without pause until a signal
//             clean    marks a clean exit and exits with 0
//     --breadcrumb <text>  one breadcrumb (repeatable)
//     --warn <text>        one WARN line of the diagnostic log (its breadcrumb)
//     --message <text>     the exception's text for "throw"
//     --wake               registers a wake-up pipe for SIGTERM, SIGINT and SIGHUP: on
//                          its byte it prints "orderly exit", marks a clean exit and
//                          raises the signal again
//     --stall              with --wake: after the byte it prints "stalled" and hangs
//   crash_fixture --crash-watchdog <pid> <folder>   the watchdog
//   crash_fixture --crash-dialog <path>             appends "<path>\n" to the file named by
//                                                   WEVI_CRASH_DIALOG_LOG and exits
//
// Test-only; never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/crash/hooks.hpp"
#include "proto/crash/signals.hpp"
#include "proto/crash/watchdog.hpp"
#include "proto/diag/diag.hpp"
#include "proto/policy/runtime_version.hpp"

namespace crash = wevi_proto::crash;

namespace {

int usage() {
  std::fprintf(stderr, "usage: crash_fixture <data_dir> segv|abort|throw|wait|spin|clean [options]\n");
  return 2;
}

int append_dialog_line(const std::string& path) {
  const char* log = std::getenv("WEVI_CRASH_DIALOG_LOG");
  if (!log) return 1;
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const std::string line = path + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}

[[noreturn]] void block_forever() {
  for (;;) ::pause();
}

// A write the compiler cannot drop, through a pointer it cannot prove null.
[[noreturn]] __attribute__((noinline)) void write_through_null() {
  volatile int* volatile target = nullptr;
  *target = 1;
  std::abort();
}

struct Options {
  std::filesystem::path data_dir;
  std::string end;
  std::vector<std::string> breadcrumbs;
  std::vector<std::string> warnings;
  std::string message = "fixture failure";
  bool wake = false;
  bool stall = false;
};

// Waits for the graceful-exit handler's byte, then ends like the application.
[[noreturn]] void orderly_exit_on_wake(int read_end, const Options& o) {
  char byte = 0;
  while (::read(read_end, &byte, 1) != 1) {
  }
  if (o.stall) {
    std::printf("stalled\n");
    std::fflush(stdout);
    block_forever();
  }
  std::printf("orderly exit\n");
  std::fflush(stdout);
  crash::mark_clean_process_exit(o.data_dir);
  crash::finish_graceful_exit();
  std::_Exit(0);
}

int run_guarded(const Options& o) {
  const auto folder =
      crash::init_in_process_crash_hooks("wevi-remote", wevi_proto::policy::app_display_version(), o.data_dir);
  crash::spawn_detached_crash_watchdog(folder);
  for (const auto& b : o.breadcrumbs) crash::record_crash_breadcrumb(b);
  for (const auto& w : o.warnings) wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "crash.test", w);
  int wake[2] = {-1, -1};
  if (o.wake) {
    if (::pipe2(wake, O_CLOEXEC) != 0) return 1;
    crash::set_graceful_exit_wakeup_fd(wake[1]);
  }
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (o.end == "segv") write_through_null();
  if (o.end == "abort") std::abort();
  if (o.end == "throw") {
    std::thread([&o] { throw std::runtime_error(o.message); }).join();
    return 1;
  }
  if (o.end == "spin") {
    std::thread([] {
      for (unsigned long n = 0;; ++n) crash::record_crash_breadcrumb("spin breadcrumb " + std::to_string(n));
    }).detach();
  }
  if (o.end == "clean") {
    crash::mark_clean_process_exit(o.data_dir);
    return 0;
  }
  if (o.wake) orderly_exit_on_wake(wake[0], o);
  block_forever();
}

}  // namespace

int main(int argc, char** argv) {
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--crash-watchdog") {
    crash::run_crash_watchdog_blocking(static_cast<std::uint32_t>(std::stoul(args[1])), args[2]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "--crash-dialog") return append_dialog_line(args[1]);
  if (args.size() < 2) return usage();
  Options o;
  o.data_dir = args[0];
  o.end = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--breadcrumb" && has_value) {
      o.breadcrumbs.push_back(args[++i]);
    } else if (args[i] == "--warn" && has_value) {
      o.warnings.push_back(args[++i]);
    } else if (args[i] == "--message" && has_value) {
      o.message = args[++i];
    } else if (args[i] == "--wake") {
      o.wake = true;
    } else if (args[i] == "--stall") {
      o.stall = true;
    } else {
      return usage();
    }
  }
  return run_guarded(o);
}
