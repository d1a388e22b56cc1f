/*
 * Turns a local path given as text into a canonical one or refuses it with a structured error. The
 * text is trimmed, its home marker expanded, ".." refused, the rest made absolute and its links
 * resolved as far as the path exists. The policy checks then look at both the resolved path and
 * the path as spelled, because a link can make the two name different places. Separately, private
 * working directories are made below the same data directory that the checks close to callers.
 */
#include "zivara/mcp_core/local_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::mcp_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCredentialsMessage =
    "access to local SSH/GPG/AWS credentials or OS autostart directories is forbidden via MCP file transfer";
constexpr std::string_view kDataDirMessage =
    "access to Wevi Zivara local vault/configuration data directory is forbidden via MCP file transfer";

McpStructuredError path_refusal(std::string code, std::string message) {
  return McpStructuredError::new_error(std::move(code), std::move(message), false, false);
}

// Plain-name components, lower-cased, invalid UTF-8 replaced.
std::vector<std::string> plain_names(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.native();
    // Leaving out "." and empty parts keeps real neighbours next to each other:
    // "Library/./LaunchAgents" gives "library", "launchagents", which the search for runs of names
    // needs.
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    out.push_back(vault_stores::ascii_lower(wevi_proto::unicode::from_utf8_lossy(s)));
  }
  return out;
}

// `path` begins, component by component, with `prefix`.
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  // Without this an empty prefix would match every path, as the loop would have nothing to
  // compare.
  if (prefix.empty()) return false;
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/etcetera" does not begin with "/etc", and a path shorter
    // than the prefix does not match. Case counts here, unlike in the search by name.
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Unset and not valid UTF-8 both count as absent. A variable that is set but empty gives an empty
// text, so home_from does not go on to its second name.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !wevi_proto::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from(const char* first, const char* second) {
  if (auto v = env_text(first)) return v;
  return env_text(second);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Only a marker at the very start is expanded, and "~" only alone or before a separator: "~bob/x"
// stays as it is. Without a home folder the text comes back unchanged.
std::string expand_home(const std::string& text) {
  if (text == "~") return home_from("HOME", "USERPROFILE").value_or(text);
  if (text.size() >= 2 && text[0] == '~' && is_separator(text[1])) {
    if (auto home = home_from("HOME", "USERPROFILE")) return (fs::path(*home) / text.substr(2)).native();
    return text;
  }
  constexpr std::string_view kMarker = "%userprofile%";
  // The marker is matched without regard to ASCII case, and USERPROFILE is asked before HOME, the
  // other way round than for "~".
  if (text.size() >= kMarker.size() && vault_stores::ascii_lower(text.substr(0, kMarker.size())) == kMarker) {
    auto home = home_from("USERPROFILE", "HOME");
    if (!home) return text;
    // The separators after the marker are skipped because appending a path that begins with "/"
    // would replace the home folder instead of extending it. "%UserProfile%/docs" gives "docs"
    // below the home folder.
    std::size_t at = kMarker.size();
    while (at < text.size() && is_separator(text[at])) ++at;
    if (at == text.size()) return *home;
    return (fs::path(*home) / text.substr(at)).native();
  }
  return text;
}

// lstat looks at the link itself, so this is true for every symbolic link. It means "dangling"
// only because the caller asks after realpath has failed on the same path.
bool is_dangling_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Climbs from the full path towards the root until realpath succeeds, keeping the names it cuts
// off. For "/tmp/new/a.txt" with only "/tmp" there, it cuts "a.txt", then "new", resolves "/tmp"
// and puts both names back.
std::expected<fs::path, McpStructuredError> canonicalize_deepest_existing_ancestor(const fs::path& absolute) {
  fs::path current = absolute;
  std::vector<fs::path> cut;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(current.c_str(), resolved)) {
      fs::path out(resolved);
      // The deepest name was cut first, so the names go back on in reverse.
      for (auto it = cut.rbegin(); it != cut.rend(); ++it) out /= *it;
      return out;
    }
    // A link without a target looks like a missing name to realpath. Cutting it off as one would
    // give a path that hides where the link leads, and creating a file there would follow the
    // link.
    if (is_dangling_link(current))
      return std::unexpected(
          path_refusal("FILESYSTEM_SCOPE_DENIED",
                       "local transfer path traverses a broken or dangling symlink: " + current.native()));
    const fs::path name = current.filename();
    if (name.empty() || name == "." || name == "..") break;
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    cut.push_back(name);
    current = parent;
  }
  return absolute;
}

bool is_sensitive_local_credential_or_autostart_path(const fs::path& path) {
  const auto n = plain_names(path);
  auto run = [&](std::size_t i, std::initializer_list<std::string_view> words) {
    // Checked before the names are compared, since a run that starts near the end of the path
    // would otherwise read past the list.
    if (i + words.size() > n.size()) return false;
    std::size_t k = i;
    for (auto w : words)
      if (n[k++] != w) return false;
    return true;
  };
  // Every position is tried, so the names count at any depth:
  // "/mnt/x/Library/LaunchAgents/a.plist" matches at index 2, although it lies in no home folder.
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == ".ssh" || n[i] == ".aws" || n[i] == ".gnupg") return true;
    if (run(i, {"library", "launchagents"}) || run(i, {"library", "launchdaemons"}) ||
        run(i, {".config", "autostart"}) || run(i, {".config", "systemd", "user"}) ||
        run(i, {"microsoft", "windows", "start menu", "programs", "startup"}))
      return true;
  }
  return false;
}

bool is_hidden_home_or_system_path(const fs::path& path, const fs::path& home) {
  for (const char* dir : {"/etc", "/usr", "/boot", "/var/spool/cron", "/proc", "/sys", "/dev"})
    if (starts_with_path(path, dir)) return true;
  if (home.empty() || !starts_with_path(path, home)) return false;
  auto p = path.begin();
  // Steps over as many components as `home` has; the test above made sure the path has them. With
  // home "/home/u", "/home/u/.config/x" stops at ".config" and is hidden, "/home/u/docs/.x" stops
  // at "docs" and is not, and "/home/u" itself has nothing left and is not.
  for (auto q = home.begin(); q != home.end(); ++q)
    if (!q->empty()) ++p;
  while (p != path.end() && (p->empty() || *p == ".")) ++p;
  return p != path.end() && p->native().starts_with(".");
}

std::expected<fs::path, McpStructuredError> McpAdapterEngine::validate_local_mcp_transfer_path(std::string_view text,
                                                                                               bool allow_missing) {
  const std::string trimmed(wevi_proto::unicode::trim_white_space(text));
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos)
    return std::unexpected(path_refusal("INVALID_ARGUMENT", "local path must be a non-empty string without NUL bytes"));
  const std::string expanded = expand_home(trimmed);
  // Looked for after the expansion, so a ".." that comes from the home variable is refused too,
  // and before links are resolved, which would make it vanish.
  for (const auto& c : fs::path(expanded))
    if (c == "..") return std::unexpected(path_refusal("PATH_TRAVERSAL_FORBIDDEN", "local path must not contain '..'"));
  fs::path absolute(expanded);
  if (!expanded.starts_with("/")) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / absolute;
  }
  auto canonical = canonicalize_deepest_existing_ancestor(absolute);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (!data_dir_.empty()) {
    char resolved[PATH_MAX];
    const fs::path data = ::realpath(data_dir_.c_str(), resolved) ? fs::path(resolved) : data_dir_;
    // Resolved is compared with resolved and spelled with spelled: the data directory may itself
    // be reached through a link, and then the two pairs differ. An empty `data_dir_` leaves this
    // check out.
    if (starts_with_path(*canonical, data) || starts_with_path(absolute, data_dir_))
      return std::unexpected(path_refusal("FILESYSTEM_SCOPE_DENIED", std::string(kDataDirMessage)));
  }
  if (is_sensitive_local_credential_or_autostart_path(*canonical) ||
      is_sensitive_local_credential_or_autostart_path(absolute))
    return std::unexpected(path_refusal("FILESYSTEM_SCOPE_DENIED", std::string(kCredentialsMessage)));
  // Also start-up files and secrets of the home folder and the system's folders: an agent
  // must not plant code that runs at log-in nor carry away configuration.
  fs::path home, canonical_home;
  if (auto h = home_from("HOME", "USERPROFILE")) {
    home = *h;
    char resolved[PATH_MAX];
    canonical_home = ::realpath(h->c_str(), resolved) ? fs::path(resolved) : home;
  }
  if (is_hidden_home_or_system_path(*canonical, canonical_home) || is_hidden_home_or_system_path(absolute, home))
    return std::unexpected(path_refusal("FILESYSTEM_SCOPE_DENIED", std::string(kCredentialsMessage)));
  // Returns before the file is looked at, so the caller gets the path whether it names a file, a
  // directory or nothing yet.
  if (allow_missing) return *canonical;
  struct stat st{};
  // Only a regular file passes; a directory or a device gets the same FILE_NOT_FOUND as a missing
  // one. The message shows the expanded text, not the resolved path.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(path_refusal("FILE_NOT_FOUND", "local file does not exist: " + expanded));
  return *canonical;
}

std::expected<fs::path, McpStructuredError> McpAdapterEngine::create_private_mcp_tmp_subdir() {
  if (data_dir_.empty()) return std::unexpected(path_refusal("IO_ERROR", "MCP data directory is unavailable"));
  const fs::path root = data_dir_ / "mcp_tmp";
  if (int err = vault::create_private_dirs(root))
    return std::unexpected(
        path_refusal("IO_ERROR", "failed to create mcp_tmp directory: " + vault::system_error_text(err)));
  (void)::chmod(root.c_str(), 0700);
  const fs::path dir = root / vault::random_uuid_hex();
  // mkdir fails when the name exists, so the directory handed out is a new one. The umask can take
  // bits from the mode given here, hence the chmod after it.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected(
        path_refusal("IO_ERROR", "failed to create mcp_tmp session directory: " + vault::system_error_text(errno)));
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace wevi_zivara::mcp_core
