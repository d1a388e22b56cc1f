#include "app/agent_files/path_expand.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::agent_host {
namespace {

namespace uni = wevi_proto::unicode;

constexpr std::string_view kNulSegment = "INVALID_PATH: NUL byte in path segment is forbidden";
constexpr std::string_view kTraversal = "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden";
constexpr std::string_view kColon = "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden";

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string_view strip_leading_seps(std::string_view s) {
  while (!s.empty() && is_sep(s.front())) s.remove_prefix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<std::string> env_lossy(const HostEnv& env, std::string_view name) {
  auto raw = env.raw(name);
  if (!raw) return std::nullopt;
  return uni::from_utf8_lossy(*raw);
}

// The value when set, valid UTF-8 and not blank; `trimmed` chooses the form kept.
std::optional<std::string> env_text(const HostEnv& env, std::string_view name, bool trimmed) {
  auto raw = env.raw(name);
  if (!raw || !uni::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view t = uni::trim_white_space(*raw);
  if (t.empty()) return std::nullopt;
  return trimmed ? std::string(t) : *raw;
}

std::string detect_home(const HostEnv& env) {
  std::optional<std::string> home = env_lossy(env, "HOME");
  if (!home) home = env_lossy(env, "USERPROFILE");
  if (home) {
    while (!home->empty() && home->back() == '/') home->pop_back();
    if (!home->empty()) return *home;
  }
  return env_lossy(env, "TMPDIR").value_or("/tmp");
}

std::optional<std::string> read_user_dirs(const std::string& home) {
  auto text = wevi_zivara::vault::read_whole_text(home + "/.config/user-dirs.dirs");
  if (!text || !uni::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string lookup_user_dir(const HostEnv& env, const std::optional<std::string>& file, const std::string& home,
                            std::string_view key, std::string_view default_name) {
  if (auto v = env_text(env, key, true)) return *v;
  if (file) {
    std::string_view rest = *file;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = uni::trim_white_space(line);
      if (line.empty() || line.front() == '#' || line.size() < key.size() || !line.starts_with(key)) continue;
      std::string_view after = uni::trim_white_space(line.substr(key.size()));
      if (!after.starts_with('=')) continue;
      std::string_view value = uni::trim_white_space(after.substr(1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      if (value.empty()) continue;
      if (value.starts_with("$HOME")) return home + std::string(value.substr(5));
      return std::string(value);
    }
  }
  return home + "/" + std::string(default_name);
}

std::string join_segments(const std::vector<std::string>& s, std::size_t from = 0) {
  std::string out = "/";
  for (std::size_t i = from; i < s.size(); ++i) {
    if (i > from) out += '/';
    out += s[i];
  }
  return out;
}

std::string parent_over(const std::vector<std::string>& s, std::size_t from = 0) {
  if (s.size() < from + 2) return "/";
  std::vector<std::string> head(s.begin() + static_cast<std::ptrdiff_t>(from), s.end() - 1);
  return join_segments(head);
}

ResolvedHostPath home_relative(const std::string& root, const std::vector<std::string>& v, std::size_t from = 0) {
  std::string host = root;
  for (std::size_t i = from; i < v.size(); ++i) {
    if (host.empty() || host.back() != '/') host += '/';
    host += v[i];
  }
  return {host, join_segments(v, from), parent_over(v, from)};
}

ResolvedHostPath absolute_over(const std::vector<std::string>& s) {
  std::string p = join_segments(s);
  return {p, p, parent_over(s)};
}

bool exists_following(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Components of a path for comparisons ("/a//b/" and "/a/b" agree).
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    std::string_view piece = p.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

struct DollarName {
  std::string name;
  std::string_view rest;
};

// "$NAME", "${NAME}" and the "env:"/"ENV:" spellings; none when the form does not hold.
std::optional<DollarName> dollar_name(std::string_view path) {
  if (path.size() < 2 || path[0] != '$') return std::nullopt;
  std::string_view name, rest;
  if (path[1] == '{') {
    const std::size_t close = path.find('}', 2);
    if (close == std::string_view::npos) return std::nullopt;
    rest = path.substr(close + 1);
    if (!rest.empty() && !is_sep(rest.front())) return std::nullopt;
    name = path.substr(2, close - 2);
  } else {
    std::size_t end = 1;
    while (end < path.size() && !is_sep(path[end])) ++end;
    name = path.substr(1, end - 1);
    rest = path.substr(end);
  }
  if (name.size() > 3 && (name.starts_with("env:") || name.starts_with("ENV:"))) name.remove_prefix(4);
  if (name.empty()) return std::nullopt;
  return DollarName{ascii_upper(name), rest};
}

std::optional<DollarName> percent_name(std::string_view path) {
  if (path.empty() || path[0] != '%') return std::nullopt;
  const std::size_t close = path.find('%', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(close + 1);
  if (!rest.empty() && !is_sep(rest.front())) return std::nullopt;
  std::string_view name = path.substr(1, close - 1);
  if (name.empty()) return std::nullopt;
  return DollarName{ascii_upper(name), rest};
}

struct AtName {
  std::string name;  // lower case
  std::string_view rest;
};

std::optional<AtName> at_name(std::string_view path) {
  std::string_view q = path;
  if (q.starts_with('/')) q.remove_prefix(1);
  if (!q.starts_with('@')) return std::nullopt;
  std::size_t end = 1;
  while (end < q.size() && !is_sep(q[end])) ++end;
  return AtName{ascii_lower(q.substr(1, end - 1)), q.substr(end)};
}

std::optional<std::string> variable_folder(const std::string& name, bool percent, const HostPathEnv& env) {
  const auto& k = env.known_paths;
  if (name == "TMP" || name == "TEMP" || (!percent && name == "TMPDIR")) return k.temp;
  if (name == "HOME" || name == "USERPROFILE") return k.home;
  if (name == "APPDATA") return env.appdata.value_or(k.home + "\\AppData\\Roaming");
  if (name == "LOCALAPPDATA") return env.local_appdata.value_or(k.home + "\\AppData\\Local");
  return std::nullopt;
}

}  // namespace

wevi_proto::KnownUserPaths detect_known_user_paths(const HostEnv& env) {
  wevi_proto::KnownUserPaths k;
  k.home = detect_home(env);
  const std::optional<std::string> file = read_user_dirs(k.home);
  k.desktop = lookup_user_dir(env, file, k.home, "XDG_DESKTOP_DIR", "Desktop");
  k.downloads = lookup_user_dir(env, file, k.home, "XDG_DOWNLOAD_DIR", "Downloads");
  k.documents = lookup_user_dir(env, file, k.home, "XDG_DOCUMENTS_DIR", "Documents");
  k.temp = env_lossy(env, "TMPDIR").value_or("/tmp");
  return k;
}

HostPathEnv build_live_host_path_env(const HostEnv& env, std::string_view host_os, std::string_view fallback_home) {
  HostPathEnv out;
  out.known_paths = detect_known_user_paths(env);
  if (out.known_paths.home.empty()) out.known_paths.home = uni::from_utf8_lossy(fallback_home);
  out.host_os = std::string(host_os);
  out.appdata = env_text(env, "APPDATA", false);
  out.local_appdata = env_text(env, "LOCALAPPDATA", false);
  return out;
}

std::expected<std::vector<std::string>, std::string> split_validated_segments(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNulSegment));
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_sep(path[j])) ++j;
    const std::string_view piece = path.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::unexpected(std::string(kTraversal));
    if (piece.find(':') != std::string_view::npos) return std::unexpected(std::string(kColon));
    out.emplace_back(piece);
  }
  return out;
}

std::optional<ExpandedPrefix> expand_virtual_or_env_prefix(std::string_view path, const HostPathEnv& env) {
  if (path.empty()) return std::nullopt;
  const auto& k = env.known_paths;
  if (auto at = at_name(path)) {
    std::optional<std::string> folder;
    if (at->name == "home") folder = k.home;
    if (at->name == "desktop") folder = k.desktop;
    if (at->name == "download" || at->name == "downloads") folder = k.downloads;
    if (at->name == "docs" || at->name == "documents") folder = k.documents.value_or(k.home + "/Documents");
    if (at->name == "tmp" || at->name == "temp") folder = k.temp;
    if (!folder) return std::nullopt;
    return ExpandedPrefix{*folder, std::string(strip_leading_seps(at->rest))};
  }
  if (path[0] == '~') {
    if (path.size() > 1 && !is_sep(path[1])) return std::nullopt;
    const std::string_view r1 = strip_leading_seps(path.substr(1));
    std::size_t end = 0;
    while (end < r1.size() && !is_sep(r1[end])) ++end;
    const std::string_view f = r1.substr(0, end);
    const std::string_view after = strip_leading_seps(r1.substr(end));
    if (f == "Desktop") return ExpandedPrefix{k.desktop, std::string(after)};
    if (f == "Downloads") return ExpandedPrefix{k.downloads, std::string(after)};
    if (f == "Documents") return ExpandedPrefix{k.documents.value_or(k.home + "/Documents"), std::string(after)};
    return ExpandedPrefix{k.home, std::string(r1)};
  }
  std::optional<DollarName> var;
  bool percent = false;
  if (path[0] == '$') {
    var = dollar_name(path);
  } else if (path[0] == '%') {
    var = percent_name(path);
    percent = true;
  }
  if (!var) return std::nullopt;
  auto folder = variable_folder(var->name, percent, env);
  if (!folder) return std::nullopt;
  return ExpandedPrefix{*folder, std::string(strip_leading_seps(var->rest))};
}

bool is_temp_virtual_or_env_prefix(std::string_view path) {
  if (path.empty()) return false;
  if (auto at = at_name(path)) return at->name == "tmp" || at->name == "temp";
  if (auto d = dollar_name(path)) return d->name == "TMP" || d->name == "TMPDIR" || d->name == "TEMP";
  if (auto p = percent_name(path)) return p->name == "TMP" || p->name == "TEMP";
  return false;
}

std::expected<ResolvedHostPath, std::string> resolve_host_file_path_with_env(const HostPathEnv& env,
                                                                             std::string_view shared_storage_root,
                                                                             std::optional<std::string_view> path) {
  const std::string_view raw = path.value_or("");
  if (raw.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("INVALID_PATH: NUL byte in path is forbidden"));
  std::string_view t = uni::trim_white_space(raw);
  if (t.starts_with("\\\\?\\") || t.starts_with("//?/")) t.remove_prefix(4);

  auto home = split_validated_segments(env.known_paths.home);
  if (!home) return std::unexpected(home.error());
  const std::vector<std::string>& h = *home;
  const std::string root = h.empty() ? std::string(shared_storage_root) : join_segments(h);

  if (auto e = expand_virtual_or_env_prefix(t, env)) {
    auto base = split_validated_segments(e->base_path);
    if (!base) return std::unexpected(base.error());
    auto rem = split_validated_segments(e->remainder);
    if (!rem) return std::unexpected(rem.error());
    std::vector<std::string> s = std::move(*base);
    s.insert(s.end(), rem->begin(), rem->end());
    const std::string p = join_segments(s);
    const auto rc = components(root);
    const auto pc = components(p);
    if (pc == rc) return ResolvedHostPath{p, "/", std::nullopt};
    if (pc.size() > rc.size() && std::equal(rc.begin(), rc.end(), pc.begin())) {
      std::vector<std::string> c(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
      return ResolvedHostPath{p, join_segments(c), parent_over(c)};
    }
    return ResolvedHostPath{p, join_segments(s), parent_over(s)};
  }

  auto segs = split_validated_segments(t);
  if (!segs) return std::unexpected(segs.error());
  const std::vector<std::string>& s = *segs;
  if (s.empty()) return ResolvedHostPath{root, "/", std::nullopt};
  if (!h.empty() && s.size() >= h.size() && std::equal(h.begin(), h.end(), s.begin())) {
    if (s.size() == h.size()) return ResolvedHostPath{root, "/", std::nullopt};
    return home_relative(root, s, h.size());
  }
  if (t.starts_with('/')) {
    const std::string& f = s.front();
    if (std::ranges::find(kHostRootDirNames, f) != std::end(kHostRootDirNames)) return absolute_over(s);
    std::string under_root = root;
    if (under_root.empty() || under_root.back() != '/') under_root += '/';
    if (exists_following(under_root + f)) return home_relative(root, s);
    if (exists_following("/" + f)) return absolute_over(s);
  }
  return home_relative(root, s);
}

}  // namespace wevi_zivara_app_lib::agent_host
