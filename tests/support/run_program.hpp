#pragma once
// Runs a program to its end with given standard input and collects what it wrote:
//
//   auto r = run_program({path, "--mcp"}, input);                 stdin is `input`
//   auto r = run_program({path, "--mcp"}, input, {{3, pipe_fd}});  pipe_fd becomes its fd 3
//   r.status (none when it had to be killed at the deadline), r.out, r.err
//
// The environment is the test's own (set variables with ScopedEnv). The run is bounded
// by `kReadyLimit`; a program still running then is killed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

struct ProgramRun {
  std::optional<int> status;
  std::string out, err;
};

inline ProgramRun run_program(std::vector<std::string> argv, std::string_view input,
                              const std::vector<std::pair<int, int>>& fds = {}) {
  TempDir dir;
  write_file(dir.path() / "in", input);
  ProgramRun run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, dir.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (const auto& [child_fd, parent_fd] : fds) posix_spawn_file_actions_adddup2(&fa, parent_fd, child_fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!spawned) return run;
  int st = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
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
