#pragma once
// The shared objects a program maps while it runs, by the dynamic loader's own
// account (LD_DEBUG=files, written to files of its own): those of its start
// and those it opens later, its children's too. Used without GoogleTest (the
// benchmarks count them).
//
//   auto m = run_mapping_objects({path, "--version"});
//   m.status (none: not started or killed at the deadline), m.objects (paths, load order)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace wevi_test {

struct MappedRun {
  std::optional<int> status;
  std::vector<std::string> objects;
};

// The caller's environment, as "NAME=value" texts.
inline std::vector<std::string> current_environment() {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  return vars;
}

// `argv` to its end (killed after `limit`), standard input from /dev/null and
// its output dropped, in the environment `env` ("NAME=value").
inline MappedRun run_mapping_objects(std::vector<std::string> argv,
                                     const std::vector<std::string>& env = current_environment(),
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "wevi-maps-XXXXXX").string();
  MappedRun out;
  if (!::mkdtemp(pattern.data())) return out;
  const fs::path dir = pattern;
  std::vector<std::string> vars;
  for (const auto& v : env)
    if (!v.starts_with("LD_DEBUG")) vars.push_back(v);
  vars.push_back("LD_DEBUG=files");
  vars.push_back("LD_DEBUG_OUTPUT=" + (dir / "ld").string());  // the loader adds ".<pid>"
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (spawned) {
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &st, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        st = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (st != -1 && WIFEXITED(st)) out.status = WEXITSTATUS(st);
  }
  // One line per object the loader maps: "<pid>: file=<path> [<namespace>];  generating link map".
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("file=");
      const auto end = line.find(" [", at);
      if (at != std::string::npos && end != std::string::npos && line.ends_with("generating link map"))
        out.objects.push_back(line.substr(at + 5, end - at - 5));
    }
  }
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace wevi_test
