#pragma once
// A program spoken to line by line over pipes (a stdio server), for tests and benchmarks:
//
//   LineProgram p({path, "--mcp"});      stdin and stdout are pipes, stderr a file
//   p.send(R"({"jsonrpc":...})");         one line, the line feed added
//   auto line = p.read_line();            the next output line, none at the deadline or end
//   auto r = p.finish();                  stdin closed, exit awaited: status, rest of out, err
//   p.kill_now();                         SIGKILL (or the signal given), reaped
//
// The environment is the caller's own (set variables with ScopedEnv). Waits are bounded
// by `kReadyLimit` unless given; a program still running at destruction is stopped.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

class LineProgram {
 public:
  explicit LineProgram(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A program that ended makes send() fail instead of ending the caller; the program
    // itself starts with the default action.
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LineProgram() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !ended_) netns::stop_processes({pid_});
  }
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes `line` and a line feed whole; false when the program's input is closed.
  bool send(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(to_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next complete output line without its line feed; none when the output ends or
  // nothing comes before the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kReadyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input and waits for its end: the status (none when it had to be killed at
  // the deadline), the output not read yet, and standard error.
  ProgramRun finish(std::chrono::milliseconds limit = kReadyLimit) {
    close_input();
    ProgramRun run;
    std::optional<std::optional<int>> end;
    if (pid_ > 0 && !wait_until([&] { return (end = netns::child_end(pid_)).has_value(); }, limit)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    } else if (pid_ > 0 && *end && WIFEXITED(**end)) {
      run.status = WEXITSTATUS(**end);
    }
    ended_ = true;
    char chunk[65536];
    if (from_ >= 0)
      for (ssize_t n; (n = ::read(from_, chunk, sizeof chunk)) > 0;) buffer_.append(chunk, static_cast<std::size_t>(n));
    run.out = std::move(buffer_);
    buffer_.clear();
    run.err = read_file(dir_.path() / "err").value_or("");
    return run;
  }

  pid_t pid() const { return pid_; }

  // Ends the program at once with `signal` (no chance to tidy up) and reaps it.
  void kill_now(int signal = SIGKILL) {
    if (pid_ <= 0 || ended_) return;
    ended_ = true;
    if (netns::child_end(pid_)) return;  // ended already: its id is not ours any more
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace wevi_test
