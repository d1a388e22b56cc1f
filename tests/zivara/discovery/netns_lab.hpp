#pragma once
// Network namespaces made by a test, and threads that run inside them.
//
// A `Namespace` is created with `ip netns add` under a name unique to this
// process and removed (its processes killed first) when it goes. `NsThread`
// runs an io_context on a thread that has entered the namespace with
// setns(), so every socket its coroutines open lives there. Test senders
// check `safe_target` first: a non-loopback address is only allowed from a
// thread inside a namespace this machine lists under /run/netns.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_future.hpp>

#include "zivara/rt/runtime.hpp"

namespace wevi_test::netns {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string unique_name(const char* tag) {
  static std::atomic<int> seq{0};
  return std::string("wz") + tag + std::to_string(::getpid()) + "x" + std::to_string(seq++);
}

// Empty when namespaces can be made here; otherwise the reason to skip.
inline std::string unavailable_reason() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (sh("command -v ip") != 0) return "the ip tool (iproute2) is missing";
  const std::string probe = unique_name("probe");
  if (sh("ip netns add " + probe) != 0) return "ip netns add failed: no network namespace support";
  sh("ip netns del " + probe);
  return {};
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

inline bool safe_target(const asio::ip::address& to) { return to.is_loopback() || thread_in_test_netns(); }

class Namespace {
 public:
  explicit Namespace(const char* tag) : name_(unique_name(tag)) { ok_ = sh("ip netns add " + name_) == 0; }
  ~Namespace() {
    if (!ok_) return;
    // Processes inside outlive `ip netns del`: stop them first.
    FILE* f = ::popen(("ip netns pids " + name_).c_str(), "r");
    std::vector<pid_t> pids;
    if (f) {
      int pid;
      while (std::fscanf(f, "%d", &pid) == 1) pids.push_back(pid);
      ::pclose(f);
    }
    for (pid_t p : pids) ::kill(p, SIGKILL);
    sh("ip netns del " + name_);
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs "ip -n <ns> <args>".
  bool ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args) == 0; }
  bool lo_up() const { return ip("link set lo up"); }

 private:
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
    ok = sh("ip link add " + veth_a + " netns " + a.name() + " type veth peer name " + veth_b + " netns " + b.name()) ==
             0 &&
         a.ip("addr add 10.77.0.1/24 dev " + veth_a) && b.ip("addr add 10.77.0.2/24 dev " + veth_b) &&
         a.ip("link set " + veth_a + " up") && b.ip("link set " + veth_b + " up") && a.lo_up() && b.lo_up() &&
         a.ip("route add default via 10.77.0.2") && b.ip("route add default via 10.77.0.1");
  }
};

// An io_context run by one thread inside a namespace.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) : work_(io_.get_executor()) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, p = std::move(entered)]() mutable {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      p.set_value(in);
      if (!in) return;
      wevi_zivara::rt::run_in_this_thread(io_);
    });
    ok_ = f.get();
  }
  ~NsThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  asio::io_context& io() { return io_; }

  // Runs a coroutine there and waits for its value.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }
  // Runs a plain function there and waits for its value.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace wevi_test::netns

// Skips the test with the reason when namespaces cannot be made.
#define WEVI_REQUIRE_NETNS()                                                            \
  do {                                                                                  \
    static const std::string wevi_netns_why = ::wevi_test::netns::unavailable_reason(); \
    if (!wevi_netns_why.empty()) GTEST_SKIP() << wevi_netns_why;                        \
  } while (0)
