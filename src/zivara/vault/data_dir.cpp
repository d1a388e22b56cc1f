#include "zivara/vault/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "zivara/vault/os.hpp"

namespace wevi_zivara::vault {

Environment process_environment() {
  return Environment{
      .get = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .uid = ::geteuid(),
  };
}

Result<void> check_private_directory(const fs::path& dir, uid_t uid) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("refusing data directory {}: {}", dir.string(), system_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("refusing data directory {}: not a private directory (mode 0700) of this user", dir.string()));
  }
  return {};
}

namespace {

constexpr std::string_view kConfigTail = ".config/wevi-remote";

// Every folder from base/first-component down to `dir` must be a private directory, so
// that nobody else can swap or read what we put there.
Result<void> check_private_chain(const fs::path& base, const fs::path& tail, uid_t uid) {
  fs::path current = base;
  for (const fs::path& part : tail) {
    current /= part;
    if (auto checked = check_private_directory(current, uid); !checked) return checked;
  }
  return {};
}

}  // namespace

Result<fs::path> resolve_zivara_data_dir(const Environment& env) {
  if (auto explicit_dir = env.get("WEVI_ZIVARA_DATA_DIR"); explicit_dir && !explicit_dir->empty()) {
    fs::path dir(*explicit_dir);
    (void)create_private_dirs(dir);
    return dir;
  }
  if (auto home = env.get("HOME")) {
    fs::path dir = fs::path(*home) / kConfigTail;
    (void)create_private_dirs(dir);
    return dir;
  }
  fs::path base;
  fs::path tail;
  if (auto v = env.get("APPDATA")) {
    base = *v, tail = kConfigTail;
  } else if (auto t = env.get("TMPDIR")) {
    base = *t, tail = kConfigTail;
  } else {
    // A per-user name in the shared /tmp: another user may pre-create it, but then the
    // ownership check below refuses it instead of using it.
    base = "/tmp", tail = fs::path(fmt::format("wevi-remote-{}", env.uid)) / kConfigTail;
  }
  fs::path dir = base / tail;
  (void)create_private_dirs(dir);
  if (auto checked = check_private_chain(base, tail, env.uid); !checked) {
    return std::unexpected(checked.error());
  }
  return dir;
}

}  // namespace wevi_zivara::vault
