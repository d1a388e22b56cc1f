#include "app/agent_files/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::agent_host {
namespace {

namespace uni = wevi_proto::unicode;
using wevi_zivara::rt::UniqueFd;
using wevi_zivara::vault::system_error_text;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail_errno(std::string_view prefix, int err) {
  return std::unexpected(std::string(prefix) + system_error_text(err));
}

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string child_display(std::string_view folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : std::string(folder) + "/" + std::string(name);
}

// The path of an open descriptor as the kernel sees it now.
std::optional<fs::path> fd_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

bool is_link_error(int err) { return err == ELOOP; }

// The folder the descriptor names must still pass the scope, and a child to
// delete must not hold the data directory: the checks before passed, so
// anything else means the tree was changed meanwhile.
bool still_in_scope(const FileSandbox& box, int fd, std::optional<std::string_view> child) {
  const auto p = fd_path(fd);
  if (!p || !verify_canonical_in_scope(box, *p)) return false;
  if (!child) return true;
  const auto carve = box.scope == kScopeFullFilesystem
                         ? std::nullopt
                         : shared_files_carveout(box.staging_dir, shared_storage_root(box));
  return !host_path_touches_data_dir(*p / *child, box.state_dir, carve, true);
}

struct DirError {
  int err = 0;
  bool changed = false;  // a link or the data directory met after the checks
};

// A descriptor of the resolved folder, creating the missing folders below its
// nearest existing ancestor one step at a time.
std::expected<UniqueFd, DirError> open_checked_dir(const FileSandbox& box, const fs::path& host) {
  std::vector<fs::path> missing;
  fs::path a = host;
  struct stat st{};
  while (::lstat(a.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(DirError{errno});
    const fs::path parent = a.parent_path();
    if (parent.empty() || parent == a) return std::unexpected(DirError{ENOENT});
    missing.push_back(a.filename());
    a = parent;
  }
  char* real = ::realpath(a.c_str(), nullptr);
  if (!real) return std::unexpected(DirError{errno});
  const fs::path canonical(real);
  std::free(real);
  auto fd = open_dir_no_links(canonical);
  if (!fd) return std::unexpected(DirError{fd.error(), is_link_error(fd.error())});
  if (!still_in_scope(box, fd->get(), std::nullopt)) return std::unexpected(DirError{0, true});
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdirat(fd->get(), it->c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(DirError{errno});
    UniqueFd next(::openat(fd->get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(DirError{errno, is_link_error(errno)});
    *fd = std::move(next);
  }
  return std::move(*fd);
}

std::unexpected<std::string> dir_failure(const DirError& e, std::string_view prefix) {
  if (e.changed) return fail(kPathChanged);
  return fail_errno(prefix, e.err);
}

// The last component when it is a normal UTF-8 name.
std::optional<std::string> normal_name(const fs::path& p) {
  const fs::path f = p.filename();
  const std::string& s = f.native();
  // A NUL would end the name early in every system call given it.
  if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos || !uni::is_valid_utf8(s))
    return std::nullopt;
  return s;
}

bool is_protected_system_root(std::string_view k1) {
  static constexpr std::string_view kUnix[] = {"/",        "/var",         "/etc",         "/tmp",
                                               "/home",    "/root",        "/users",       "/system",
                                               "/volumes", "/private/var", "/private/etc", "/private/tmp"};
  if (std::ranges::find(kUnix, k1) != std::end(kUnix)) return true;
  if (k1.size() >= 2 && ((k1[0] >= 'a' && k1[0] <= 'z') || (k1[0] >= 'A' && k1[0] <= 'Z')) && k1[1] == ':') {
    static constexpr std::string_view kDrive[] = {
        "", "/users", "/windows", "/programdata", "/program files", "/program files (x86)"};
    return std::ranges::find(kDrive, k1.substr(2)) != std::end(kDrive);
  }
  return false;
}

std::size_t normal_components(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& c : p.relative_path())
    if (!c.empty() && c != "." && c != "..") ++n;
  return n;
}

// Copies `in` to `out` from their current offsets, in the kernel where it can.
// After every chunk the disk write of that chunk is started (not waited for),
// so the caller's final fsync waits only for the last one instead of the whole
// file being written out then.
int copy_all(int in, int out) {
  constexpr std::size_t kChunk = 8u << 20;
  bool kernel = true;
  off_t started = 0, copied = 0;
  auto start_writeback = [&](bool all) {
    if (copied - started < static_cast<off_t>(kChunk) && !(all && copied > started)) return;
    (void)::sync_file_range(out, started, copied - started, SYNC_FILE_RANGE_WRITE);
    started = copied;
  };
  static thread_local std::vector<char> buf;
  for (;;) {
    start_writeback(false);
    ssize_t n = 0;
    if (kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      if (n < 0) {
        kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
    if (n == 0) {
      start_writeback(true);
      return 0;
    }
    copied += n;
  }
}

}  // namespace

std::expected<UniqueFd, int> open_dir_no_links(const fs::path& dir) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return std::unexpected(errno);
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return std::unexpected(errno);
  for (const auto& part : dir.relative_path()) {
    if (part.empty()) continue;
    UniqueFd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    cur = std::move(next);
  }
  return cur;
}

int remove_tree_at(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int result = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    const int err = is_dir ? remove_tree_at(fd, e->d_name) : (::unlinkat(fd, e->d_name, 0) == 0 ? 0 : errno);
    if (err != 0) {
      result = err;
      break;
    }
  }
  ::closedir(d);
  if (result != 0) return result;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

FileResult<FolderListing> list_zivara_files(const FileSandbox& box, std::optional<std::string_view> path) {
  auto r = resolve_agent_file_path(box, path, false);
  if (!r) return std::unexpected(r.error());
  const std::string prefix = "unable to read " + r->display_path + ": ";
  char* real = ::realpath(r->host_path.c_str(), nullptr);
  if (!real) return fail_errno(prefix, errno);
  const fs::path canonical(real);
  std::free(real);
  auto fd = open_dir_no_links(canonical);
  if (!fd) return is_link_error(fd.error()) ? fail(kPathChanged) : fail_errno(prefix, fd.error());
  if (!still_in_scope(box, fd->get(), std::nullopt)) return fail(kPathChanged);
  const int dfd = fd->get();
  DIR* d = ::fdopendir(fd->release());
  if (!d) return fail_errno(prefix, errno);
  FolderListing out;
  out.current_path = r->display_path;
  out.parent_path = r->parent_display_path;
  const std::string base = r->display_path == "/" ? "/" : r->display_path + "/";
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (out.entries.size() == kMaxListedEntries) {
      ::closedir(d);
      return fail("FILE_LIST_TOO_LARGE: folder holds more than 200000 entries");
    }
    wevi_proto::ZivaraFileEntry entry;
    entry.name = uni::is_valid_utf8(n) ? std::string(n) : uni::from_utf8_lossy(n);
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

FileResult<std::optional<wevi_proto::ZivaraFileEntry>> stat_zivara_file(const FileSandbox& box,
                                                                        std::optional<std::string_view> path) {
  auto r = resolve_agent_file_path(box, path, false);
  if (!r) return std::unexpected(r.error());
  struct stat st{};
  if (::stat(r->host_path.c_str(), &st) != 0) return std::optional<wevi_proto::ZivaraFileEntry>{};
  wevi_proto::ZivaraFileEntry entry;
  entry.name = normal_name(r->host_path).value_or(r->display_path);
  entry.path = r->display_path;
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.size_bytes = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  entry.modified_ms = modified_ms(st);
  return entry;
}

FileResult<void> create_zivara_dir(const FileSandbox& box, std::optional<std::string_view> path) {
  auto r = resolve_agent_file_path(box, path, false);
  if (!r) return std::unexpected(r.error());
  if (r->display_path == "/") return fail("cannot recreate root directory");
  auto fd = open_checked_dir(box, r->host_path);
  if (!fd) return dir_failure(fd.error(), "unable to create directory: ");
  return {};
}

FileResult<void> ensure_safe_delete_target(const FileSandbox& box, const ResolvedHostPath& resolved) {
  if (resolved.display_path == "/") return fail("DELETE_PROTECTED_PATH: cannot delete root directory");
  const fs::path shared_root = shared_storage_root(box);
  const auto carve = shared_files_carveout(box.staging_dir, shared_root);
  const HostEnv& henv = box.env;
  const HostPathEnv env = build_live_host_path_env(henv, box.host_os, shared_root.native());
  const fs::path host(resolved.host_path);
  if (host.empty() || !host.has_relative_path())
    return fail("DELETE_PROTECTED_PATH: refusing to delete filesystem root");
  const std::string shown = uni::from_utf8_lossy(host.native());
  const PathKey k0 = normalize_host_path_key_and_depth(host.native(), false);
  const PathKey k1 = normalize_host_path_key_and_depth(host.native(), true);
  if (k0.depth < 2 || (normal_components(host) < 2 && k1.key.find(':') == std::string::npos))
    return std::unexpected("DELETE_PROTECTED_PATH: refusing to delete top-level root path '" + shown + "'");
  if (is_protected_system_root(k1.key))
    return std::unexpected("DELETE_PROTECTED_PATH: refusing to delete protected system root '" + shown + "'");
  std::vector<std::string> targets{k0.key};
  if (auto c = host_canonical_non_following(host)) {
    const PathKey c0 = normalize_host_path_key_and_depth(c->native(), false);
    const PathKey c1 = normalize_host_path_key_and_depth(c->native(), true);
    if (c1.depth < 2 || is_protected_system_root(c1.key))
      return std::unexpected("DELETE_PROTECTED_PATH: canonical target '" + uni::from_utf8_lossy(c->native()) +
                             "' is a protected system root");
    targets.push_back(c0.key);
  }
  const auto& k = env.known_paths;
  std::vector<std::string> protected_dirs{
      k.home, k.desktop, k.downloads, k.temp, henv.raw("TMPDIR").value_or("/tmp"), shared_root.native()};
  if (k.documents) protected_dirs.push_back(*k.documents);
  if (carve) protected_dirs.push_back(carve->native());
  auto is_target = [&](const std::string& key) { return std::ranges::find(targets, key) != targets.end(); };
  for (const auto& p : protected_dirs) {
    if (p.empty()) continue;
    if (is_target(normalize_host_path_key_and_depth(p, false).key))
      return std::unexpected("DELETE_PROTECTED_PATH: refusing to delete protected user/app root '" + shown + "'");
    std::error_code ec;
    const fs::path c = fs::canonical(p, ec);
    if (!ec && is_target(normalize_host_path_key_and_depth(c.native(), false).key))
      return std::unexpected("DELETE_PROTECTED_PATH: refusing to delete protected root '" + shown + "'");
  }
  if (host_path_touches_data_dir(host, box.state_dir, carve, true))
    return fail("DELETE_PROTECTED_PATH: refusing to delete host_data_dir or its ancestors/contents");
  return {};
}

FileResult<void> delete_zivara_file(const FileSandbox& box, std::optional<std::string_view> path) {
  auto r = resolve_agent_file_path(box, path, true);
  if (!r) return std::unexpected(r.error());
  if (auto ok = ensure_safe_delete_target(box, *r); !ok) return ok;
  const fs::path host(r->host_path);
  struct stat st{};
  if (::lstat(host.c_str(), &st) != 0) return fail_errno("not found: ", errno);
  const auto canonical = host_canonical_non_following(host);
  if (!canonical) return fail_errno("not found: ", ENOENT);
  auto parent = open_dir_no_links(canonical->parent_path());
  if (!parent) return is_link_error(parent.error()) ? fail(kPathChanged) : fail_errno("not found: ", parent.error());
  const std::string name = canonical->filename().native();
  if (!still_in_scope(box, parent->get(), name)) return fail(kPathChanged);
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno("not found: ", errno);
  if (S_ISDIR(st.st_mode)) {
    if (const int err = remove_tree_at(parent->get(), name.c_str()); err != 0)
      return fail_errno("unable to delete folder: ", err);
  } else if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0 && ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0)
      return fail_errno("unable to delete symlink: ", errno);
  } else if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
    return fail_errno("unable to delete file: ", errno);
  }
  return {};
}

FileResult<std::string> push_staged_file_to(const FileSandbox& box, const fs::path& staged,
                                            std::string_view client_name, std::optional<std::string_view> destination) {
  std::string dest;
  if (destination) dest = std::string(uni::trim_white_space(*destination));
  if (dest.empty()) dest = box.scope == kScopeSandboxShared ? "/Download/WeviShare" : "@downloads/WeviShare";
  auto r = resolve_agent_file_path(box, dest, false);
  if (!r) return std::unexpected(r.error());
  const std::string name = normal_name(fs::path(std::string(client_name))).value_or(std::string(kPushFallbackName));
  auto dir = open_checked_dir(box, r->host_path);
  if (!dir) return dir_failure(dir.error(), "unable to create destination dir: ");
  const std::string tmp = ".wevi-upload-" + wevi_zivara::vault::random_uuid_hex() + ".part";
  UniqueFd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail_errno("unable to open staged upload: ", errno);
  UniqueFd out(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail_errno("unable to create temporary .part file in destination: ", errno);
  auto abandon = [&](std::string_view prefix, int err) {
    out.reset();
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return fail_errno(prefix, err);
  };
  if (const int err = copy_all(in.get(), out.get()); err != 0) return abandon("unable to stream uploaded bytes: ", err);
  if (::fsync(out.get()) != 0) return abandon("unable to sync uploaded file: ", errno);
  // The file this one replaces is held across the rename by a path reference (which
  // opens nothing), and let go where freeing its blocks does not hold up the answer.
  UniqueFd replaced(::openat(dir->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0)
    return abandon("unable to atomically rename uploaded file: ", errno);
  wevi_zivara::rt::close_on_blocking_pool(std::move(replaced));
  return child_display(r->display_path, name);
}

FileResult<DownloadSource> stage_zivara_file_for_download(const FileSandbox& box,
                                                          std::optional<std::string_view> path) {
  auto r = resolve_agent_file_path(box, path, false);
  if (!r) return std::unexpected(r.error());
  struct stat st{};
  if (r->display_path == "/" || ::stat(r->host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("target path is not a downloadable file");
  return DownloadSource{r->host_path, normal_name(r->host_path).value_or(std::string(kDownloadFallbackName)), false};
}

}  // namespace wevi_zivara_app_lib::agent_host
