#include "zivara/vault/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "proto/private_file/private_file.hpp"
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

// Stricter than the data directory rule: the folder itself, not followed, is ours and
// closed to group and others entirely (read included).
Result<void> check_private_directory(const fs::path& dir, uid_t uid) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("refusing private folder {}: {}", dir.string(), system_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("refusing private folder {}: not a private directory (mode 0700) of this user", dir.string()));
  }
  return {};
}

namespace {

constexpr std::string_view kConfigTail = ".config/wevi-remote";

// Folders below the data directory that parts of the program create and use.
constexpr std::string_view kUsedSubfolders[] = {"diagnostics", "crash_guard", "staging"};

std::string refusal(const fs::path& folder, const fs::path& resolved, std::string_view why, std::string_view fix) {
  const std::string shown =
      resolved == folder ? folder.string() : fmt::format("{} (resolved: {})", folder.string(), resolved.string());
  return fmt::format("refusing data directory folder {}: {}; {}", shown, why, fix);
}

// The one rule for every folder of the data directory, in the manner of OpenSSH's strict
// modes: the folder a path resolves to is a directory owned by `uid` that neither group
// nor others can write, and a symbolic link on the way is ours too. Otherwise someone
// else could plant or swap keys in it.
Result<void> check_folder(const fs::path& folder, uid_t uid) {
  struct stat link{};
  if (::lstat(folder.c_str(), &link) != 0) {
    return std::unexpected(
        fmt::format("refusing data directory folder {}: {}", folder.string(), system_error_text(errno)));
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (S_ISLNK(link.st_mode) && link.st_uid != uid) {
    return std::unexpected(
        refusal(folder, resolved,
                fmt::format("it is a symbolic link owned by uid {}, not by this user (uid {})", link.st_uid, uid),
                "remove the link and create the folder yourself"));
  }
  struct stat st{};
  if (ec || ::stat(resolved.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("refusing data directory folder {}: {}", folder.string(),
                                       system_error_text(ec ? ec.value() : errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(refusal(folder, resolved, "it is not a directory",
                                   "remove it or choose another folder with WEVI_ZIVARA_DATA_DIR"));
  if (st.st_uid != uid) {
    return std::unexpected(refusal(folder, resolved,
                                   fmt::format("it is owned by uid {}, not by this user (uid {})", st.st_uid, uid),
                                   "use a folder of your own, for example by setting WEVI_ZIVARA_DATA_DIR"));
  }
  if ((st.st_mode & 022) != 0) {
    return std::unexpected(refusal(folder, resolved,
                                   fmt::format("group or others can write to it (mode {:04o})", st.st_mode & 07777),
                                   fmt::format("run: chmod go-w {}", resolved.string())));
  }
  return {};
}

// Checks every folder from base/first-component of `tail` down to base/tail.
Result<void> check_tail(const fs::path& base, const fs::path& tail, uid_t uid) {
  fs::path current = base;
  for (const fs::path& part : tail) {
    current /= part;
    if (auto checked = check_folder(current, uid); !checked) return checked;
  }
  return {};
}

// Creates base/tail and checks every folder from base/first-component down (the data
// directory itself when there is no tail), then the folders we use below it; then closes
// the directory to others and clears temporaries left by writers that are gone.
Result<fs::path> private_data_dir(const fs::path& base, const fs::path& tail, uid_t uid) {
  const fs::path dir = tail.empty() ? base : base / tail;
  (void)create_private_dirs(dir);
  if (tail.empty()) {
    if (auto checked = check_folder(dir, uid); !checked) return std::unexpected(checked.error());
  }
  if (auto checked = check_tail(base, tail, uid); !checked) return std::unexpected(checked.error());
  for (std::string_view sub : kUsedSubfolders) {
    struct stat st{};
    const fs::path folder = dir / sub;
    if (::lstat(folder.c_str(), &st) != 0) continue;  // made private when first needed
    if (auto checked = check_folder(folder, uid); !checked) return std::unexpected(checked.error());
  }
  // A directory made by an older version, by hand or under a loose umask may still let
  // others read it: breadcrumbs, the home path and keys. The directory itself may be a
  // link of ours (checked above); nothing below it is followed.
  std::error_code ec;
  if (const fs::path resolved = fs::canonical(dir, ec); !ec)
    wevi_proto::private_file::close_tree_to_others(resolved, uid);
  remove_stale_temporaries(dir);
  return dir;
}

}  // namespace

Result<fs::path> create_data_dir_folder(const fs::path& data_dir, const fs::path& sub, uid_t uid) {
  const fs::path dir = data_dir / sub;
  (void)create_private_dirs(dir);
  if (auto checked = check_tail(data_dir, sub, uid); !checked) return std::unexpected(checked.error());
  return dir;
}

namespace {

// The base the default data directory lies below, and its path from there.
std::pair<fs::path, fs::path> default_base_and_tail(const Environment& env) {
  if (auto home = env.get("HOME")) return {*home, kConfigTail};
  if (auto v = env.get("APPDATA")) return {*v, kConfigTail};
  if (auto t = env.get("TMPDIR")) return {*t, kConfigTail};
  // A per-user name in the shared /tmp: another user may pre-create it, but then the
  // ownership check refuses it instead of using it.
  return {"/tmp", fs::path(fmt::format("wevi-remote-{}", env.uid)) / kConfigTail};
}

}  // namespace

fs::path default_zivara_data_dir(const Environment& env) {
  const auto [base, tail] = default_base_and_tail(env);
  return base / tail;
}

Result<fs::path> resolve_zivara_data_dir(const Environment& env) {
  if (auto explicit_dir = env.get("WEVI_ZIVARA_DATA_DIR"); explicit_dir && !explicit_dir->empty()) {
    return private_data_dir(fs::path(*explicit_dir), {}, env.uid);
  }
  const auto [base, tail] = default_base_and_tail(env);
  return private_data_dir(base, tail, env.uid);
}

}  // namespace wevi_zivara::vault
