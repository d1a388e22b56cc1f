// Start-up of the command line: the time from spawning `wevi-remote --version` to its
// first byte of output (standard output or error), against `ssh -V` and `git --version`
// measured the same way, 300 runs each, the two programs alternating; medians. Beside the
// ratios, the number of shared objects each program maps (the dynamic loader's account).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/mapped_objects.hpp"

extern char** environ;

namespace {

constexpr int kRuns = 300;

// Milliseconds from spawn to the first byte on the shared stdout/stderr pipe; none when
// the program could not be started or wrote nothing.
std::optional<double> first_byte_ms(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const bool spawned = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::optional<double> ms;
  char buf[4096];
  if (spawned) {
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n > 0) ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    while (n > 0) n = ::read(fds[0], buf, sizeof buf);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  return ms;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Pair {
  double ours, peer;
};

std::optional<Pair> alternate(const std::vector<std::string>& peer) {
  std::vector<double> ours_ms, peer_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto a = first_byte_ms({WEVI_REMOTE_PATH, "--version"});
    const auto b = first_byte_ms(peer);
    if (!a || !b) return std::nullopt;
    ours_ms.push_back(*a);
    peer_ms.push_back(*b);
  }
  return Pair{median(ours_ms), median(peer_ms)};
}

}  // namespace

int main() {
  bool ok = true;
  const struct {
    const char* name;
    std::vector<std::string> peer;
  } comparisons[] = {{"cli_version_vs_ssh_v", {"ssh", "-V"}}, {"cli_version_vs_git_version", {"git", "--version"}}};
  std::vector<std::string> ratios;
  for (const auto& c : comparisons) {
    const auto r = alternate(c.peer);
    if (!r) {
      std::printf("%s: a run wrote nothing or could not start, left out\n", c.name);
      ok = false;
      continue;
    }
    std::printf("%s: wevi-remote --version %.3f ms, %s %s %.3f ms (medians of %d, first byte)\n", c.name, r->ours,
                c.peer[0].c_str(), c.peer[1].c_str(), r->peer, kRuns);
    char line[128];
    std::snprintf(line, sizeof line, "ratio %s %.2f", c.name, r->peer / r->ours);
    ratios.emplace_back(line);
  }
  const std::vector<std::vector<std::string>> programs = {
      {WEVI_REMOTE_PATH, "--version"}, {"ssh", "-V"}, {"git", "--version"}};
  for (const auto& argv : programs) {
    const auto mapped = wevi_test::run_mapping_objects(argv);
    std::printf("shared objects %s %s: %zu\n", std::filesystem::path(argv[0]).filename().c_str(), argv[1].c_str(),
                mapped.objects.size());
  }
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  return ok ? 0 : 1;
}
