#pragma once
// Runs a program to its end with given standard input and collects what it wrote; no
// GoogleTest (the benchmarks use it too):
//
//   auto r = run_program({path, "--mcp"}, input);                        stdin is `input`
//   RunSettings s; s.fds = {{3, pipe_fd}};
//   auto r = run_program({path, "--mcp"}, input, s);                     pipe_fd becomes its fd 3
//   s.env = vars; s.limit = 5s;                                          its environment is `vars`,
//                                                                        killed after 5 s
//   r.status (none when it had to be killed at the deadline), r.out, r.err
//
// The environment is the test's own (set variables with ScopedEnv) unless given. The run
// is bounded by `kReadyLimit` unless given; a program still running then is killed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_files.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace wevi_test {

struct ProgramRun {
  std::optional<int> status;
  std::string out, err;
};

// What a run takes besides its arguments and input.
struct RunSettings {
  std::vector<std::pair<int, int>> fds;         // {child fd, parent fd}: passed on
  std::optional<std::vector<std::string>> env;  // "NAME=value" texts; none: the caller's
  std::chrono::milliseconds limit = kReadyLimit;
};

inline ProgramRun run_program(std::vector<std::string> argv, std::string_view input, const RunSettings& settings = {}) {
  TempDir dir;
  write_file(dir.path() / "in", input);
  ProgramRun run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, dir.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (const auto& [child_fd, parent_fd] : settings.fds) posix_spawn_file_actions_adddup2(&fa, parent_fd, child_fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> vars = settings.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned =
      posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), settings.env ? envp.data() : environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!spawned) return run;
  int st = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, settings.limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  } else if (WIFEXITED(st)) {
    run.status = WEXITSTATUS(st);
  }
  run.out = read_file(dir.path() / "out").value_or("");
  run.err = read_file(dir.path() / "err").value_or("");
  return run;
}

// The SHA-256 of a file as coreutils' sha256sum prints it (64 hex digits), empty when it failed.
inline std::string sha256sum_hex(const std::string& path) {
  const auto r = run_program({"sha256sum", "-b", path}, "");
  if (r.status != 0) return "";
  return r.out.substr(0, r.out.find(' '));
}

}  // namespace wevi_test
