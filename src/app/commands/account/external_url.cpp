#include "app/commands/account/external_url.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "proto/unicode/utf8.hpp"

extern char** environ;

namespace wevi_zivara_app_lib::commands {

std::expected<void, std::string> open_platform_external_url(std::string_view url) {
  const std::string address(wevi_proto::unicode::trim_white_space(url));
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return std::unexpected(std::string(kOnlyWebLinks));
  if (auto started = start_platform_opener(address); !started)
    return std::unexpected("无法打开浏览器: " + started.error());
  return {};
}

std::expected<void, std::string> start_platform_opener(const std::string& argument) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Ours are all close-on-exec; this also keeps out what libraries opened
  // without the flag (WebKit's /dev/urandom) and what our own parent handed us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace wevi_zivara_app_lib::commands
