#include "app/commands/session/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "app/agent_files/file_ops.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace uni = wevi_proto::unicode;
using wevi_zivara::vault::system_error_text;

constexpr std::string_view kRootRefused = "refusing to delete root path";
constexpr std::string_view kProtectedRefused = "refusing to delete protected path: ";

// The directories directly below "/" that hold the system.
constexpr std::array<std::string_view, 23> kSystemTopLevel = {
    "bin", "boot", "dev",  "etc", "home", "lib",  "lib32", "lib64", "libx32", "lost+found", "media", "mnt",
    "opt", "proc", "root", "run", "sbin", "snap", "srv",   "sys",   "tmp",    "usr",        "var"};

bool is_dir_path(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The root, or only slashes: a path without a parent.
bool is_blank_or_root(std::string_view trimmed) {
  return trimmed.empty() || trimmed.find_first_not_of('/') == std::string_view::npos;
}

std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p;
}

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string as_text(std::string_view raw) {
  return uni::is_valid_utf8(raw) ? std::string(raw) : uni::from_utf8_lossy(raw);
}

std::optional<fs::path> real_path(const fs::path& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

// The parent of a listed path: none for the root or an empty parent.
std::optional<std::string> parent_text(const fs::path& dir) {
  const fs::path p(std::string(without_trailing_slashes(dir.native())));
  if (p == "/" || !p.has_filename()) return std::nullopt;
  const fs::path parent = p.parent_path();
  if (parent.empty()) return std::nullopt;
  return as_text(parent.native());
}

// `inner` is `outer` or lies below it, compared by components.
bool is_same_or_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

fs::path normal_form(const fs::path& p) {
  return fs::path(std::string(without_trailing_slashes(p.lexically_normal().native())));
}

}  // namespace

BrowseEnv BrowseEnv::from_process() {
  BrowseEnv env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* profile = std::getenv("USERPROFILE")) env.userprofile = profile;
  return env;
}

fs::path resolve_local_browse_dir(std::optional<std::string_view> requested, const fs::path& data_dir,
                                  const BrowseEnv& env) {
  // A HOME that is set but no directory is not replaced by USERPROFILE.
  const std::optional<std::string>& value = env.home ? env.home : env.userprofile;
  const fs::path base = value && is_dir_path(*value) ? fs::path(*value) : data_dir;
  if (!requested) return base;
  const std::string_view asked = uni::trim_white_space(*requested);
  if (asked.empty() || asked == "@home") return base;
  const auto below = [&](std::string_view name) { return is_dir_path(base / name) ? base / name : base; };
  if (asked == "@desktop") return below("Desktop");
  if (asked == "@downloads") return below("Downloads");
  return fs::path(std::string(asked));
}

std::expected<wevi_proto::ZivaraFilesListing, std::string> list_local_dir(const fs::path& dir, bool include_hidden) {
  const fs::path listed = real_path(dir).value_or(dir);
  const int fd = ::open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected("unable to read " + as_text(listed.native()) + ": " + system_error_text(err));
  }
  wevi_proto::ZivaraFilesListing out;
  out.target_id = "local";
  out.current_path = as_text(listed.native());
  out.parent_path = parent_text(listed);
  const std::string base = out.current_path.ends_with('/') ? out.current_path : out.current_path + "/";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    if (raw.starts_with('.') && !include_hidden) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    wevi_proto::ZivaraFileEntry entry;
    entry.name = as_text(raw);
    entry.path = base + entry.name;
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.size_bytes = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    entry.modified_ms = modified_ms(st);
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  wevi_proto::sort_file_entries(out.entries);
  return out;
}

std::expected<fs::path, std::string> checked_create_path(std::string_view path) {
  const std::string_view trimmed = uni::trim_white_space(path);
  if (is_blank_or_root(trimmed)) return std::unexpected(std::string("invalid directory path"));
  return fs::path(std::string(trimmed));
}

std::expected<void, std::string> create_local_dir_tree(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(system_error_text(ec.value()));
  return {};
}

DeleteGuard DeleteGuard::for_process(const fs::path& data_dir) {
  DeleteGuard guard;
  const auto keep = [&](const fs::path& p) {
    if (p.empty() || !p.is_absolute()) return;
    guard.keep.push_back(normal_form(p));
    if (auto real = real_path(p)) guard.keep.push_back(normal_form(*real));
  };
  if (const char* home = std::getenv("HOME")) keep(home);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) keep(found->pw_dir);
  keep(data_dir);
  for (const std::string_view name : kSystemTopLevel) {
    const fs::path top = fs::path("/") / name;
    guard.exact.push_back(top);
    if (auto real = real_path(top); real && *real != top) guard.exact.push_back(*real);
  }
  return guard;
}

std::expected<fs::path, std::string> checked_delete_target(std::string_view path, const DeleteGuard& guard) {
  const std::string_view trimmed = uni::trim_white_space(path);
  if (is_blank_or_root(trimmed)) return std::unexpected(std::string(kRootRefused));
  const auto refused = [&] { return std::unexpected(std::string(kProtectedRefused) + std::string(trimmed)); };
  // A relative path would depend on the working directory.
  if (!trimmed.starts_with('/')) return refused();
  const fs::path given(std::string(without_trailing_slashes(trimmed)));
  const fs::path name = given.filename();
  fs::path target;
  if (name == "." || name == "..") {
    auto real = real_path(given);
    if (!real) return std::unexpected(system_error_text(errno));
    target = std::move(*real);
  } else {
    auto parent = real_path(given.parent_path());
    if (!parent) return std::unexpected(system_error_text(errno));
    target = *parent / name;
  }
  if (target == "/") return std::unexpected(std::string(kRootRefused));
  if (std::ranges::find(guard.exact, target) != guard.exact.end()) return refused();
  for (const auto& kept : guard.keep)
    if (is_same_or_below(kept, target)) return refused();
  return target;
}

std::expected<void, std::string> delete_local_target(const fs::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
  // The parent was resolved without links; one met now means the tree changed.
  auto parent = agent_host::open_dir_no_links(target.parent_path());
  if (!parent) return std::unexpected(system_error_text(parent.error()));
  if (const int err = agent_host::remove_tree_at(parent->get(), target.filename().c_str()); err != 0)
    return std::unexpected(system_error_text(err));
  return {};
}

}  // namespace wevi_zivara_app_lib::commands
