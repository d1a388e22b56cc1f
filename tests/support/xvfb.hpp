// A private X server for one test: Xvfb picks a free display number and writes it to a pipe
// (-displayfd), which is the ready signal. -noreset keeps it from resetting when its last
// client leaves; -nolisten tcp keeps it off the network. Killed by its PID at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace wevi_test {

class Xvfb {
 public:
  // Nothing when Xvfb is missing or did not announce a display within `limit`. `display` (":N")
  // asks for that number, e.g. to start a server again where a killed one was.
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1920x1080x24",
                                     std::chrono::milliseconds limit = std::chrono::seconds(60),
                                     const std::string& display = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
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
    std::string fd_text = std::to_string(child_fd);
    std::vector<const char*> argv = {"/usr/bin/Xvfb"};
    if (!display.empty()) argv.push_back(display.c_str());
    for (const char* a :
         {"-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset"})
      argv.push_back(a);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    std::unique_ptr<Xvfb> server(new Xvfb(pid));
    std::string number;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return nullptr;
    server->display_ = ":" + number.substr(0, number.find('\n'));
    return server;
  }

  // A server on a display number far above the ones -displayfd hands out (it takes the
  // lowest free number), for a test that kills its server and starts one again on the same
  // number: a server that another test starts in between cannot take that number.
  static std::unique_ptr<Xvfb> start_apart(const std::string& screen = "1920x1080x24") {
    const int base = 500 + static_cast<int>(::getpid() % 400);
    for (int i = 0; i < 64; ++i) {
      // A number in use makes Xvfb exit at once, which ends that try.
      if (auto x = start(screen, std::chrono::seconds(60), ":" + std::to_string(base + i))) return x;
    }
    return nullptr;
  }

  ~Xvfb() { kill(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Ends the server at once (SIGKILL) and collects it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace wevi_test
