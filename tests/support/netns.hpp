#pragma once
// Network namespaces made by a test, and threads that run inside them.
//
//   WEVI_REQUIRE_NETNS();                      skips the test when namespaces cannot be made here
//   netns::unavailable_reason({"miniupnpd"})   the same as text ("" when all is there)
//   netns::Namespace ns("tag");                "wz<tag><pid>x<n>", loopback down; ns.ok(), ns.name(),
//                                              ns.ip("addr add ..."), ns.lo_up(), ns.exec("sysctl ...")
//   netns::Pair pair;                          two namespaces a (10.77.0.1/24) and b (10.77.0.2/24)
//                                              joined by a veth, loopback up, default routes to each other
//   netns::in_netns(ns, [&] { ... })           runs a function on a thread inside `ns`, returns its value
//   netns::NsThread t(ns, [&] { ... });        the same in the background; joined on destruction
//   netns::safe_target(addr)                   true for loopback, or from a thread inside a test namespace
//   netns::run_quiet(cmd), netns::capture(cmd) a shell command's success / its standard output
//   netns::rx_bytes_here(dev)                  the bytes `dev` received, in the calling thread's namespace
//   netns::udp_sockets_here(port)              UDP sockets bound to `port` there (a LAN responder is up)
//
// A namespace is named after this process's PID, so parallel test processes
// never collide and a leftover of a crashed process with the same PID is
// removed first. When it goes, every process inside gets SIGTERM, then
// SIGKILL after a grace period, and the namespace is deleted (processes
// outlive `ip netns del`). A thread enters a namespace with setns() and checks
// by inode that it is really there before running anything; code that sends
// to a namespace address checks `safe_target` first, so nothing is ever sent
// from the root namespace, whose routes lead off this machine.
// An io_context inside a namespace: support/ns_loop.hpp. Child peers: support/peers.hpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wevi_test::netns {

// Runs `cmd` in a shell with its output discarded; true when it exits 0.
inline bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The standard output of `cmd` run in a shell.
inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

inline bool have_program(const std::string& name) { return run_quiet("command -v " + name); }

inline std::string unique_name(std::string_view tag) {
  static std::atomic<int> seq{0};
  return "wz" + std::string(tag) + std::to_string(::getpid()) + "x" + std::to_string(seq++);
}

// Empty when namespaces can be made here and every program in `programs` is
// installed; otherwise the reason to skip.
inline std::string unavailable_reason(const std::vector<std::string>& programs = {}) {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (!have_program("ip")) return "the ip tool (iproute2) is missing";
  for (const auto& p : programs)
    if (!have_program(p)) return p + " is not installed";
  const std::string probe = unique_name("probe");
  if (!run_quiet("ip netns add " + probe)) return "ip netns add failed: no network namespace support";
  run_quiet("ip netns del " + probe);
  return {};
}

// Enters namespace `ns` on the calling thread; false when that cannot be
// confirmed (then the thread must run nothing that sends).
inline bool enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat want{}, now{};
  bool ok = ::fstat(fd, &want) == 0 && ::setns(fd, CLONE_NEWNET) == 0 &&
            ::stat("/proc/thread-self/ns/net", &now) == 0 && now.st_ino == want.st_ino && now.st_dev == want.st_dev;
  ::close(fd);
  return ok;
}

// True when the calling thread sits in a namespace listed under /run/netns.
inline bool thread_in_test_netns() {
  struct stat self{};
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat ns{};
    if (::stat(e.path().c_str(), &ns) == 0 && ns.st_ino == self.st_ino && ns.st_dev == self.st_dev) return true;
  }
  return false;
}

// Whether a test may send to `ip` (text, IPv4 or IPv6) from this thread.
inline bool safe_target(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  bool loopback = false;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  return loopback || thread_in_test_netns();
}

// The same for an address type with is_loopback(), such as asio::ip::address.
template <class Address>
  requires requires(const Address& a) { a.is_loopback(); }
bool safe_target(const Address& to) {
  return to.is_loopback() || thread_in_test_netns();
}

// The wait status of a child of ours that has ended, once it has: none (the outer
// optional) while it runs; an inner none when another waiter collected it first (a
// namespace's stop collects the children inside it). Either way its id is no longer ours
// to signal.
inline std::optional<std::optional<int>> child_end(pid_t child) {
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == child) return std::optional<int>(status);
  if (got < 0 && errno == ECHILD) return std::optional<int>();
  return std::nullopt;
}

// Stops `pids`: SIGTERM, then SIGKILL for those still there after `grace`, and collects
// those that are our children. Some daemons (miniupnpd) can miss a SIGTERM that lands
// outside their poll. Each process is held by a descriptor of its own (a pidfd) from the
// start, and signalled and waited for through it: ids come round every two minutes or
// so while the tests run, and once a process that is not our child has ended and been
// collected by its parent, its id can go to a new process of another test, which a kill
// by id after the grace would end. `still_meant` (given an id whose descriptor is open)
// can pass over an id that already went to another process before it was held.
inline void stop_processes(const std::vector<pid_t>& pids,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(3000),
                           const std::function<bool(pid_t)>& still_meant = {}) {
  const auto send = [](int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); };
  std::vector<int> held;
  for (const pid_t p : pids) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    if (pidfd < 0) continue;  // already gone
    if (still_meant && !still_meant(p)) {
      ::close(pidfd);
      continue;
    }
    held.push_back(pidfd);
    send(pidfd, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const int pidfd : held) {
    pollfd ended{pidfd, POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) >= 0 || errno != EINTR) break;
    }
    if ((ended.revents & POLLIN) == 0) send(pidfd, SIGKILL);
    siginfo_t info{};
    // Collects it when it is our child (others are not ours to wait for: ECHILD at once).
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
}

class Namespace {
 public:
  explicit Namespace(std::string_view tag) : name_(unique_name(tag)) {
    ok_ = run_quiet("ip netns add " + name_);
    if (!ok_ && std::filesystem::exists("/run/netns/" + name_)) {
      // Named after our PID: a leftover of a crashed process that had it.
      remove();
      ok_ = run_quiet("ip netns add " + name_);
    }
  }
  ~Namespace() {
    if (ok_) remove();
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs "ip -n <ns> <args>".
  bool ip(const std::string& args) const { return run_quiet("ip -n " + name_ + " " + args); }
  // Runs a shell command line under "ip netns exec <ns>".
  bool exec(const std::string& command) const { return run_quiet("ip netns exec " + name_ + " " + command); }
  bool lo_up() const { return ip("link set lo up"); }

 private:
  void remove() const {
    std::vector<pid_t> pids;
    std::istringstream in(capture("ip netns pids " + name_ + " 2>/dev/null"));
    for (pid_t p; in >> p;) pids.push_back(p);
    // An id listed here may have gone to a process outside before it was held.
    struct stat mine{};
    const bool known = ::stat(("/run/netns/" + name_).c_str(), &mine) == 0;
    stop_processes(pids, std::chrono::milliseconds(3000), [&](pid_t p) {
      struct stat theirs{};
      return !known || (::stat(("/proc/" + std::to_string(p) + "/ns/net").c_str(), &theirs) == 0 &&
                        theirs.st_ino == mine.st_ino && theirs.st_dev == mine.st_dev);
    });
    run_quiet("ip netns del " + name_);
  }

  std::string name_;
  bool ok_ = false;
};

// Two namespaces joined by a veth pair: a at 10.77.0.1/24, b at 10.77.0.2/24,
// loopback up in both, each with a default route to the other (so limited
// broadcasts have a way out; nothing leaves the pair).
struct Pair {
  Namespace a{"a"};
  Namespace b{"b"};
  bool ok = false;
  std::string veth_a, veth_b;
  Pair() {
    if (!a.ok() || !b.ok()) return;
    veth_a = a.name().substr(0, 12) + "v";
    veth_b = b.name().substr(0, 12) + "v";
    ok = run_quiet("ip link add " + veth_a + " netns " + a.name() + " type veth peer name " + veth_b + " netns " +
                   b.name()) &&
         a.ip("addr add 10.77.0.1/24 dev " + veth_a) && b.ip("addr add 10.77.0.2/24 dev " + veth_b) &&
         a.ip("link set " + veth_a + " up") && b.ip("link set " + veth_b + " up") && a.lo_up() && b.lo_up() &&
         a.ip("route add default via 10.77.0.2") && b.ip("route add default via 10.77.0.1");
  }
};

// A thread that runs `f` inside namespace `ns`; joined on destruction. When
// the namespace cannot be entered, `f` is not run and the test fails.
class NsThread {
 public:
  NsThread(std::string ns, std::function<void()> f)
      : thread_([ns = std::move(ns), f = std::move(f)] {
          if (!enter(ns)) {
            ADD_FAILURE() << "could not enter network namespace " << ns << "; nothing was run";
            return;
          }
          f();
        }) {}
  ~NsThread() { join(); }
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs `f` inside `ns` and returns its value (a value-initialised one when
// the namespace could not be entered, with the test failed).
template <class F>
auto in_netns(const std::string& ns, F f) -> decltype(f()) {
  if constexpr (std::is_void_v<decltype(f())>) {
    NsThread t(ns, [&] { f(); });
  } else {
    decltype(f()) result{};
    {
      NsThread t(ns, [&] { result = f(); });
    }
    return result;
  }
}

// The byte count a device of the calling thread's namespace received; none when
// that namespace has no such device.
inline std::optional<std::uint64_t> rx_bytes_here(const std::string& dev) {
  std::ifstream in("/proc/thread-self/net/dev");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto name = line.substr(0, colon);
    if (name.substr(name.find_first_not_of(' ')) == dev) return std::stoull(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The UDP sockets of the calling thread's namespace bound to `port`.
inline std::size_t udp_sockets_here(std::uint16_t port) {
  std::ifstream in("/proc/thread-self/net/udp");
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    const auto local = line.find(':', line.find(':') + 1);  // after "sl:"
    if (local != std::string::npos && line.compare(local, 6, hex) == 0) ++n;
  }
  return n;
}

}  // namespace wevi_test::netns

// Skips the test with the reason when namespaces cannot be made.
#define WEVI_REQUIRE_NETNS()                                                            \
  do {                                                                                  \
    static const std::string wevi_netns_why = ::wevi_test::netns::unavailable_reason(); \
    if (!wevi_netns_why.empty()) GTEST_SKIP() << wevi_netns_why;                        \
  } while (0)
