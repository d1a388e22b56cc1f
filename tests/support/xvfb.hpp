// A private X server for one test or benchmark, on a display number nobody else holds.
//
// Why not simply Xvfb's -displayfd choice: Xvfb started that way writes no lock file, and it
// takes the lowest number whose socket it can bind. Its abstract socket
// ("@/tmp/.X11-unix/X<N>") belongs to its network namespace, so a server in another namespace
// binds the same number, unlinks the other's socket file in /tmp/.X11-unix and puts its own
// there: a client in a third namespace (which reaches a server through that file) then meets
// the wrong server, or none once that one ends.
//
// So the number is reserved first, by X's own convention: the lock file "/tmp/.X<N>-lock"
// holding the owner's PID, made atomically (link(2) of a finished file), which every X server
// started without -displayfd honours. A number is taken only when its lock was ours to make
// and no server answers on its socket file or its abstract socket; Xvfb then starts on it with
// -displayfd only as its ready signal. Once it is ready, the server that answers on both
// sockets must be ours (its PID, from the socket's peer credentials). The numbers lie far
// above the low ones that servers choosing by -displayfd take.
//
// -noreset keeps the server from resetting when its last client leaves; -nolisten tcp keeps
// it off the network. The reservation outlives kill(), so that a test that kills its server
// can start one again on the same number (restart()); it ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace wevi_test {

namespace xvfb_detail {

inline std::string lock_path(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
inline std::string socket_path(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

// The network namespace of the calling thread (its inode), whose abstract sockets it reaches.
inline ino_t thread_netns() {
  struct stat ns{};
  return ::stat("/proc/thread-self/ns/net", &ns) == 0 ? ns.st_ino : 0;
}

// The PID of the process that accepts on this Unix socket (abstract when the name starts with
// '@'), or nothing when none accepts.
inline std::optional<pid_t> socket_owner(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name.front() == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> owner;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    owner = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 ? cred.pid : 0;
  }
  ::close(fd);
  return owner;
}

// The lock file of a display number, made by this process (X's format: the PID in 10
// characters and a newline), or nothing when another holds it. Removed at the end.
class DisplayLock {
 public:
  static std::unique_ptr<DisplayLock> take(int number) {
    const std::string path = lock_path(number);
    const std::string draft = "/tmp/.wevi-X" + std::to_string(number) + "-" + std::to_string(::getpid()) + "-lock";
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return nullptr;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(fd, text, static_cast<std::size_t>(n)) == n;
    ::close(fd);
    const bool linked = written && ::link(draft.c_str(), path.c_str()) == 0;
    ::unlink(draft.c_str());
    if (!linked) return nullptr;
    return std::unique_ptr<DisplayLock>(new DisplayLock(number));
  }
  ~DisplayLock() { ::unlink(lock_path(number_).c_str()); }
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;
  int number() const { return number_; }

 private:
  explicit DisplayLock(int number) : number_(number) {}
  int number_;
};

}  // namespace xvfb_detail

class Xvfb {
 public:
  // Nothing when Xvfb is missing or no server of ours was ready within `limit`; why() tells.
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1920x1080x24",
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    constexpr int kFirst = 100, kNumbers = 1000;
    const int base = static_cast<int>(::getpid() % kNumbers);
    const auto end = std::chrono::steady_clock::now() + limit;
    last_why().clear();
    for (int i = 0; i < kNumbers && std::chrono::steady_clock::now() < end; ++i) {
      const int number = kFirst + (base + i) % kNumbers;
      auto lock = xvfb_detail::DisplayLock::take(number);
      if (!lock) continue;
      // A server that wrote no lock (one started with -displayfd) may hold the number.
      if (xvfb_detail::socket_owner(xvfb_detail::socket_path(number)) ||
          xvfb_detail::socket_owner("@" + xvfb_detail::socket_path(number)))
        continue;
      std::unique_ptr<Xvfb> server(new Xvfb(std::move(lock), screen));
      if (server->run(end)) return server;
      last_why() = server->why_;
      if (server->lost_race_) continue;  // another server took the number meanwhile
      return nullptr;
    }
    if (last_why().empty()) last_why() = "no free display number";
    return nullptr;
  }

  // Why the last start() gave nothing.
  static std::string why() { return last_why(); }

  ~Xvfb() {
    kill();
    // A killed server leaves its socket file behind.
    struct stat now{};
    if (socket_inode_ != 0 && ::stat(xvfb_detail::socket_path(lock_->number()).c_str(), &now) == 0 &&
        now.st_ino == socket_inode_)
      ::unlink(xvfb_detail::socket_path(lock_->number()).c_str());
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Ends the server at once (SIGKILL) and collects it; its number stays reserved.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A new server on the same number after kill(); false (and why() says why) when it did not
  // come up within `limit`.
  bool restart(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    kill();
    const bool up = run(std::chrono::steady_clock::now() + limit);
    if (!up) last_why() = why_;
    return up;
  }

  // "" while this server runs and is the one its clients reach on its socket file (and, from
  // the namespace it runs in, its abstract socket), else what is wrong: for a test to say at
  // once that its own display is gone.
  std::string trouble() const {
    if (pid_ <= 0) return "the test's Xvfb on " + display_ + " was stopped";
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      return "the test's Xvfb on " + display_ + " ended";
    std::vector<std::string> names = {xvfb_detail::socket_path(lock_->number())};
    if (xvfb_detail::thread_netns() == netns_) names.push_back("@" + names.front());
    for (const std::string& name : names) {
      const auto owner = xvfb_detail::socket_owner(name);
      if (!owner) return "nothing answers on " + name + " for the test's Xvfb on " + display_;
      if (*owner != pid_)
        return name + " is answered by process " + std::to_string(*owner) + ", not by the test's Xvfb (" +
               std::to_string(pid_) + ")";
    }
    return "";
  }

 private:
  Xvfb(std::unique_ptr<xvfb_detail::DisplayLock> lock, std::string screen)
      : lock_(std::move(lock)), screen_(std::move(screen)), display_(":" + std::to_string(lock_->number())) {}

  static std::string& last_why() {
    static std::string why;
    return why;
  }

  // Starts the server on the reserved number and waits for its ready line until `end`.
  bool run(std::chrono::steady_clock::time_point end) {
    lost_race_ = false;
    netns_ = xvfb_detail::thread_netns();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe: " + std::string(std::strerror(errno)));
    const int child_fd = 3;  // the write end, passed on as a descriptor Xvfb may keep
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], child_fd);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours: a server left behind by a crashed test would hold the
    // pipes it inherited (the test runner's, the sanitizer's symbolizer's) open.
    ::posix_spawn_file_actions_addclosefrom_np(&fa, child_fd + 1);
    const std::string fd_text = std::to_string(child_fd);
    std::vector<const char*> argv = {"/usr/bin/Xvfb", display_.c_str()};
    for (const char* a :
         {"-displayfd", fd_text.c_str(), "-screen", "0", screen_.c_str(), "-nolisten", "tcp", "-noreset"})
      argv.push_back(a);
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return fail("cannot run /usr/bin/Xvfb: " + std::string(std::strerror(rc)));
    }
    std::string number;
    bool ended = false;
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      kill();
      lost_race_ = ended;  // Xvfb ends at once when it cannot bind its sockets
      return fail(ended ? "Xvfb on " + display_ + " ended before it was ready"
                        : "Xvfb on " + display_ + " was not ready in time");
    }
    if (std::string t = trouble(); !t.empty()) {
      kill();
      lost_race_ = true;
      return fail(t);
    }
    struct stat file{};
    socket_inode_ = ::stat(xvfb_detail::socket_path(lock_->number()).c_str(), &file) == 0 ? file.st_ino : 0;
    return true;
  }
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  std::unique_ptr<xvfb_detail::DisplayLock> lock_;
  std::string screen_;
  std::string display_;
  pid_t pid_ = -1;
  ino_t socket_inode_ = 0;
  ino_t netns_ = 0;  // the namespace the server runs in
  bool lost_race_ = false;
  std::string why_;
};

}  // namespace wevi_test
