#pragma once
// Real peers (Debian programs nobody here wrote) started by a test as child
// processes, and waits by deadline for them to become ready.
//
//   Peer p({"turnserver", "-n", ...});             started on PATH, in the root namespace
//   Peer p({"miniupnpd", ...}, ns.name());         started under "ip netns exec <ns>"
//   ASSERT_TRUE(p.started()) << p.describe();
//   ASSERT_TRUE(p.wait_listening(Proto::Udp, "10.77.0.1", 3478)) << p.describe();
//   ASSERT_TRUE(p.wait_output("Listening for NAT-PMP")) << p.describe();
//   auto port = p.wait_line("listening ");          the rest of the first line starting so
//   auto code = p.wait_exit();                      its exit status, by deadline
//   p.log()                                         everything it wrote so far (stdout and stderr)
//   wait_until([&] { return ...; })                 polls a condition until a deadline
//
// Every wait has a deadline, `kReadyLimit` unless given: long enough for a
// sanitizer build on two busy cores, and a wait returns as soon as the peer
// is ready. A wait also ends early when the peer exits. `describe()` gives the
// command and its log, for the failure message. On destruction the peer gets
// SIGTERM, then SIGKILL after a grace period, and its log file goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace wevi_test {

// The start of an ffmpeg command that encodes `seconds` of its 320x240, 30 fps
// test pattern; the caller adds the codec options and the output.
inline std::vector<std::string> ffmpeg_test_pattern(int seconds) {
  return {"ffmpeg",
          "-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=size=320x240:rate=30",
          "-t",
          std::to_string(seconds)};
}

enum class Proto { Tcp, Udp };

// Whether a socket of the calling thread's namespace is bound to `ip`:`port`
// (or to the wildcard address at that port); TCP sockets must be listening.
// Read from /proc, so it sends nothing.
inline bool bound_here(Proto proto, const std::string& ip, std::uint16_t port) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  char want[16], any[16];
  std::uint32_t raw;
  std::memcpy(&raw, &a, 4);
  std::snprintf(want, sizeof want, "%08X:%04X", raw, port);
  std::snprintf(any, sizeof any, "%08X:%04X", 0u, port);
  std::ifstream in(proto == Proto::Tcp ? "/proc/thread-self/net/tcp" : "/proc/thread-self/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (local != want && local != any) continue;
    if (proto == Proto::Udp || state == "0A") return true;  // 0A: listening
  }
  return false;
}

class Peer {
 public:
  // Starts argv[0] (looked up on PATH) with the rest as arguments, inside
  // namespace `netns` when given; its output goes to a log file.
  explicit Peer(std::vector<std::string> argv, std::string netns = {}) : netns_(std::move(netns)) {
    for (const auto& a : argv) command_ += (command_.empty() ? "" : " ") + a;
    char tmpl[] = "/tmp/wevi-peer-XXXXXX";
    int log_fd = ::mkstemp(tmpl);
    if (log_fd < 0) return;
    log_path_ = tmpl;
    if (!netns_.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns_});
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    // Nothing else of ours: a peer left behind by a crashed test would hold the pipes
    // it inherited (the test runner's, the sanitizer's symbolizer's) open, and the
    // runner would wait for their end.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(log_fd);
  }
  ~Peer() {
    stop();
    if (!log_path_.empty()) std::filesystem::remove(log_path_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Everything the peer wrote so far.
  std::string log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The command and its log, for a failure message.
  std::string describe() const {
    std::string state = !started() ? "could not be started" : exited_ ? "exited" : "still running";
    return "peer `" + command_ + "`" + (netns_.empty() ? "" : " in " + netns_) + " (" + state + "), its log:\n" + log();
  }

  // True while the peer has not exited.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    if (const auto end = netns::child_end(pid_)) {
      exited_ = true;
      status_ = *end && WIFEXITED(**end) ? WEXITSTATUS(**end) : -1;
    }
    return !exited_;
  }

  // Sends it `sig` while it runs; false once it has ended, so that a signal never goes to
  // another process that took its id.
  bool signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

  // Waits until `text` appears in its output.
  bool wait_output(std::string_view text, std::chrono::milliseconds limit = kReadyLimit) {
    bool found = false;
    wait_until(
        [&] {
          const bool alive = running();
          found = log().find(text) != std::string::npos;
          return found || !alive;
        },
        limit);
    return found;
  }

  // The rest of the first complete output line that starts with `prefix`.
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds limit = kReadyLimit) {
    std::optional<std::string> got;
    auto scan = [&] {
      std::istringstream in(log());
      std::string line;
      while (std::getline(in, line))
        if (!in.eof() && line.starts_with(prefix)) {
          got = line.substr(prefix.size());
          return true;
        }
      return false;
    };
    wait_until(
        [&] {
          const bool alive = running();
          return scan() || !alive;
        },
        limit);
    return got;
  }

  // Waits until a socket of the peer's namespace is bound to `ip`:`port`.
  bool wait_listening(Proto proto, const std::string& ip, std::uint16_t port,
                      std::chrono::milliseconds limit = kReadyLimit) {
    auto bound = [&] {
      return netns_.empty() ? bound_here(proto, ip, port)
                            : netns::in_netns(netns_, [&] { return bound_here(proto, ip, port); });
    };
    bool ok = false;
    wait_until(
        [&] {
          const bool alive = running();
          ok = alive && bound();
          return ok || !alive;
        },
        limit);
    return ok;
  }

  // Its exit status once it has exited; none at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kReadyLimit) {
    if (!wait_until([&] { return !running(); }, limit) || !exited_) return std::nullopt;
    return status_;
  }

  void stop() {
    if (pid_ > 0 && running()) netns::stop_processes({pid_});
    if (pid_ > 0) exited_ = true;
  }

 private:
  std::string netns_, command_, log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace wevi_test
