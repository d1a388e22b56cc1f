#pragma once
// Network namespaces made by the test itself, and threads that run inside
// them. Code under test that talks to namespace addresses runs only on such
// a thread: `NsThread` enters the namespace and checks, by inode, that it is
// really in it before it runs anything (otherwise it runs nothing and the
// test fails), so no packet for a 10.x or 203.0.113.x address ever leaves
// from the root namespace, whose default route leads off this machine.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wevi_test {

inline bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Why namespace tests cannot run here; empty when they can.
inline std::string netns_unavailable(const std::vector<std::string>& programs = {}) {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (!run_quiet("command -v ip")) return "the ip tool (iproute2) is missing";
  for (const auto& p : programs)
    if (!run_quiet("command -v " + p)) return p + " is not installed";
  std::string probe = "pmprobe" + std::to_string(::getpid());
  if (!run_quiet("ip netns add " + probe)) return "ip netns add fails here";
  run_quiet("ip netns del " + probe);
  return {};
}

// Namespaces named <prefix><pid><suffix>; on destruction every process
// inside is killed (ip netns del alone leaves them running) and the
// namespaces are deleted.
class NetnsSet {
 public:
  explicit NetnsSet(std::string prefix) : prefix_(std::move(prefix) + std::to_string(::getpid())) {}
  ~NetnsSet() {
    std::vector<pid_t> pids;
    for (const auto& n : names_) {
      std::istringstream in(capture("ip netns pids " + n));
      pid_t p;
      while (in >> p) pids.push_back(p);
    }
    // miniupnpd can miss a SIGTERM that lands outside its poll and then sleep
    // until its next timer (about 30 s): give each process 3 s, then kill it.
    for (auto p : pids) ::kill(p, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto p : pids) {
      while (!gone(p) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!gone(p)) ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);  // reaps our own children; others are not ours to wait for
    }
    for (const auto& n : names_) run_quiet("ip netns del " + n);
  }
  NetnsSet(const NetnsSet&) = delete;
  NetnsSet& operator=(const NetnsSet&) = delete;

  // Exited (and reaped, when it was our child).
  static bool gone(pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p || ::kill(p, 0) != 0; }

  std::string add(const std::string& suffix) {
    auto name = prefix_ + suffix;
    if (!run_quiet("ip netns add " + name)) return {};
    names_.push_back(name);
    run_quiet("ip -n " + name + " link set lo up");
    return name;
  }

  static std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }

 private:
  std::string prefix_;
  std::vector<std::string> names_;
};

// Starts `ip netns exec <ns> argv...` in the background, output to `log`.
inline pid_t spawn_in_netns(const std::string& ns, std::vector<std::string> argv, const std::string& log) {
  std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", ns};
  if (::access(full[0].c_str(), X_OK) != 0) full[0] = "/usr/bin/ip";
  full.insert(full.end(), argv.begin(), argv.end());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Enters namespace `ns` on the calling thread; false (and nothing changed
// that matters) when that cannot be confirmed.
inline bool enter_netns(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat want{}, now{};
  bool ok = ::fstat(fd, &want) == 0 && ::setns(fd, CLONE_NEWNET) == 0 &&
            ::stat("/proc/thread-self/ns/net", &now) == 0 && now.st_ino == want.st_ino && now.st_dev == want.st_dev;
  ::close(fd);
  return ok;
}

// A thread that runs `f` inside namespace `ns`; joined on destruction.
class NsThread {
 public:
  NsThread(std::string ns, std::function<void()> f)
      : thread_([ns = std::move(ns), f = std::move(f)] {
          if (!enter_netns(ns)) {
            ADD_FAILURE() << "could not enter network namespace " << ns << "; nothing was run";
            return;
          }
          f();
        }) {}
  ~NsThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs `f` inside `ns` and waits for its result.
template <class F>
auto in_netns(const std::string& ns, F f) -> decltype(f()) {
  decltype(f()) result{};
  NsThread t(ns, [&] { result = f(); });
  t.join();
  return result;
}

}  // namespace wevi_test
