// A benchmark peer driven through pipes: its standard input is written here
// and its standard output read back without waiting (its standard error goes
// to a log file, for failure messages). On destruction it gets SIGTERM, then
// SIGKILL after a grace period, like the tests' peers, unless `finish` saw it
// end by itself.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/netns.hpp"

extern char** environ;

namespace wevi_bench {

class PipedProcess {
 public:
  // Starts argv[0] (looked up on PATH) with `env` added to this process's environment;
  // with `new_session`, in a session of its own, as a daemon's process for a peer is.
  PipedProcess(std::vector<std::string> argv, const std::vector<std::string>& env = {}, bool new_session = false) {
    for (const auto& a : argv) command_ += (command_.empty() ? "" : " ") + a;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    char tmpl[] = "/tmp/wevi-bench-piped-XXXXXX";
    const int err = ::mkstemp(tmpl);
    if (err < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      for (int fd : {err, in[0], in[1], out[0], out[1]})
        if (fd >= 0) ::close(fd);
      return;
    }
    err_path_ = tmpl;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {err, in[0], out[1]}) ::close(fd);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~PipedProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) wevi_test::netns::stop_processes({pid_});
    if (!err_path_.empty()) std::remove(err_path_.c_str());
  }
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes all of `bytes` to its standard input; false once that is closed.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what its standard output holds now to `out`, without waiting; false
  // once that has ended (or failed).
  bool read_available(std::string& out) {
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Closes its standard input and waits up to `limit` for it to end by itself;
  // true when it did.
  bool finish(std::chrono::milliseconds limit) {
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_ <= 0;
  }

  // The command and what it wrote to its standard error, for a failure message.
  std::string describe() const {
    std::ifstream in(err_path_, std::ios::binary);
    return "`" + command_ + "`, its standard error:\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  std::string command_, err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

}  // namespace wevi_bench
