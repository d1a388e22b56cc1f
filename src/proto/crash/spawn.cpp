/*
 * Finds the running executable through /proc and starts a program as a child that inherits neither
 * the caller's descriptors nor its signal setup. Descriptor actions and signal attributes are
 * prepared first, passed to posix_spawn together and destroyed whatever its result. The child is
 * not reaped here, so that is left to whoever receives the id.
 */
#include "proto/crash/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace wevi_proto::crash {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // raw points into the strings of argv, so argv must not grow or change until posix_spawn has
  // returned.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else: the single-instance lock or a listening socket must not
  // outlive this process in a watchdog or a dialog.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigemptyset(&all);
  // A blocked or ignored signal would otherwise stay so in the new program. SIGKILL and SIGSTOP
  // are left out because their action cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, raw[0], &files, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns its error number instead of setting errno, so pid has a meaning only when
  // rc is 0.
  if (rc != 0) return std::nullopt;
  return pid;
}

}  // namespace wevi_proto::crash
