#include "app/agent_files/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::agent_host {
namespace {

namespace uni = wevi_proto::unicode;

std::string sandbox_refusal(std::string_view text) { return std::string(text); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// Component-wise containment of canonical paths.
bool path_within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::string key_of(const fs::path& p) { return normalize_host_path_key_and_depth(p.native(), false).key; }

// The symbolic-link step: the path that the ancestor check examines.
std::expected<fs::path, std::string> link_step(const fs::path& host, bool no_follow_final, const fs::path& data_dir,
                                               const std::optional<fs::path>& carveout) {
  struct stat st{};
  if (no_follow_final && lstat_ok(host, st) && S_ISLNK(st.st_mode)) {
    if (host_path_touches_data_dir(host, data_dir, carveout, false))
      return std::unexpected(sandbox_refusal(kDataDirDenied));
    return host.has_parent_path() && host.parent_path() != host ? host.parent_path() : host;
  }
  return host;
}

std::vector<fs::path> user_home_roots(const HostPathEnv& env) {
  std::vector<fs::path> roots;
  const auto& k = env.known_paths;
  for (const std::string* r : {&k.home, &k.desktop, &k.downloads, k.documents ? &*k.documents : nullptr})
    if (r && !uni::trim_white_space(*r).empty()) roots.emplace_back(*r);
  return roots;
}

// Others could plant links in a home folder they may write to.
bool home_is_shared(const std::string& home) {
  struct stat st{};
  if (::stat(home.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWOTH) != 0 || st.st_uid != ::geteuid();
}

std::expected<ResolvedHostPath, std::string> resolve_user_home(const FileSandbox& box, const HostPathEnv& env,
                                                               const fs::path& shared_root,
                                                               const std::optional<fs::path>& carveout,
                                                               std::string_view t, std::string_view raw,
                                                               bool no_follow_final) {
  if (is_temp_virtual_or_env_prefix(t))
    return std::unexpected(sandbox_refusal("FILESYSTEM_SCOPE_DENIED: @temp is outside user_home scope"));
  if (home_is_shared(env.known_paths.home))
    return std::unexpected(
        sandbox_refusal("FILESYSTEM_SCOPE_DENIED: home folder is writable by other users or owned by another user"));
  auto resolved = resolve_host_file_path_with_env(env, shared_root.native(), raw);
  if (!resolved) return resolved;
  const std::vector<fs::path> roots = user_home_roots(env);
  const std::string hk = key_of(resolved->host_path);
  const bool inside = std::ranges::any_of(roots, [&](const fs::path& r) { return path_key_within(hk, key_of(r)); });
  if (!inside)
    return std::unexpected(sandbox_refusal("FILESYSTEM_SCOPE_DENIED: path is outside user_home allowed directories"));
  auto examined = link_step(resolved->host_path, no_follow_final, box.state_dir, carveout);
  if (!examined) return std::unexpected(examined.error());
  if (auto ok = verify_canonical_ancestor_within_roots(*examined, roots, box.state_dir, carveout); !ok)
    return std::unexpected(ok.error());
  return resolved;
}

std::expected<ResolvedHostPath, std::string> resolve_sandbox_shared(const FileSandbox& box, const fs::path& shared_root,
                                                                    const std::optional<fs::path>& carveout,
                                                                    std::string_view t, bool no_follow_final) {
  constexpr std::string_view kEnvDenied =
      "FILESYSTEM_SCOPE_DENIED: virtual/env prefix outside sandbox_shared is forbidden";
  if (is_temp_virtual_or_env_prefix(t) || t == "~" || t.starts_with("~/") || t.starts_with("~\\") ||
      t.starts_with('$') || t.starts_with('%'))
    return std::unexpected(sandbox_refusal(kEnvDenied));
  std::string relative;
  bool virtual_prefix = false;
  std::string_view q = t.starts_with('/') ? t.substr(1) : t;
  if (q.starts_with('@')) {
    virtual_prefix = true;
    std::size_t end = 1;
    while (end < q.size() && q[end] != '/' && q[end] != '\\') ++end;
    std::string name(q.substr(1, end - 1));
    for (char& c : name) c = lower(c);
    std::string_view tail = q.substr(end);
    while (!tail.empty() && (tail.front() == '/' || tail.front() == '\\')) tail.remove_prefix(1);
    std::string folder;
    if (name == "docs" || name == "documents")
      folder = "Documents";
    else if (name == "download" || name == "downloads")
      folder = "Download";
    else
      return std::unexpected(sandbox_refusal("FILESYSTEM_SCOPE_DENIED: virtual prefix is outside sandbox_shared"));
    relative = tail.empty() ? folder : folder + "/" + std::string(tail);
  } else {
    std::string r = shared_root.native();
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    if (!r.empty() && t.starts_with(r) && (t.size() == r.size() || t[r.size()] == '/' || t[r.size()] == '\\'))
      relative = std::string(t.substr(r.size()));
    else
      relative = std::string(t);
  }
  auto segs = split_validated_segments(relative);
  if (!segs) return std::unexpected(segs.error());
  if (!virtual_prefix && relative == t && t.starts_with('/') && !segs->empty() &&
      std::ranges::find(kSandboxSystemDirNames, segs->front()) != std::end(kSandboxSystemDirNames)) {
    struct stat st{};
    if (::stat((shared_root / segs->front()).c_str(), &st) != 0)
      return std::unexpected(
          sandbox_refusal("FILESYSTEM_SCOPE_DENIED: system path outside sandbox_shared is forbidden"));
  }
  fs::path host = shared_root;
  for (const auto& s : *segs) host /= s;
  auto examined = link_step(host, no_follow_final, box.state_dir, carveout);
  if (!examined) return std::unexpected(examined.error());
  if (auto ok = verify_canonical_ancestor_within_roots(*examined, {shared_root}, box.state_dir, carveout); !ok)
    return std::unexpected(ok.error());
  ResolvedHostPath out;
  out.host_path = host.native();
  if (segs->empty()) {
    out.display_path = "/";
    return out;
  }
  std::string display, parent = "/";
  for (std::size_t i = 0; i < segs->size(); ++i) {
    if (i + 1 == segs->size() && i > 0) parent = display;
    display += "/" + (*segs)[i];
  }
  out.display_path = display;
  out.parent_display_path = parent;
  return out;
}

}  // namespace

std::string default_host_filesystem_scope() { return std::string(kScopeUserHome); }

std::string normalize_host_filesystem_scope(std::string_view scope, std::string_view host_os) {
  const std::string_view t = uni::trim_white_space(scope);
  if (t == kScopeUserHome || t == kScopeFullFilesystem || t == kScopeSandboxShared) return std::string(t);
  return std::string(host_os == "ios" || host_os == "android" ? kScopeSandboxShared : kScopeUserHome);
}

fs::path shared_storage_root(const FileSandbox& box) {
  if (box.scope != kScopeSandboxShared) {
    std::optional<std::string> home = box.env.raw("HOME");
    if (!home) home = box.env.raw("USERPROFILE");
    struct stat st{};
    if (home && !home->empty() && ::stat(home->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(*home);
  }
  fs::path shared = box.staging_dir / "shared_files";
  std::error_code ec;
  fs::create_directories(shared, ec);
  return shared;
}

std::optional<fs::path> shared_files_carveout(const fs::path& staging_dir, const fs::path& shared_root) {
  fs::path carve = staging_dir / "shared_files";
  if (carve.lexically_normal() == shared_root.lexically_normal()) return carve;
  return std::nullopt;
}

PathKey normalize_host_path_key_and_depth(std::string_view path, bool fold_case) {
  std::string text = uni::from_utf8_lossy(path);
  if (text.starts_with("\\\\?\\") || text.starts_with("//?/")) text.erase(0, 4);
  std::ranges::replace(text, '\\', '/');
  std::string drive;
  std::string_view rest = text;
  auto drive_at = [&](std::size_t i) {
    return text.size() > i + 1 && is_ascii_letter(text[i]) && text[i + 1] == ':' &&
           (text.size() == i + 2 || text[i + 2] == '/');
  };
  bool absolute = false;
  if (drive_at(0) || (text.starts_with('/') && drive_at(1))) {
    const std::size_t i = text.starts_with('/') ? 1 : 0;
    drive = {lower(text[i]), ':'};
    rest = std::string_view(text).substr(i + 2);
  } else {
    absolute = text.starts_with('/');
  }
  std::vector<std::string> segs;
  std::size_t i = 0;
  while (i <= rest.size()) {
    const std::size_t j = std::min(rest.find('/', i), rest.size());
    std::string_view piece = rest.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    std::string s(piece);
    if (fold_case || !drive.empty())
      for (char& c : s) c = lower(c);
    segs.push_back(std::move(s));
  }
  std::string joined;
  for (std::size_t n = 0; n < segs.size(); ++n) {
    if (n) joined += '/';
    joined += segs[n];
  }
  PathKey out;
  out.depth = segs.size();
  if (!drive.empty())
    out.key = segs.empty() ? drive : drive + "/" + joined;
  else if (absolute)
    out.key = "/" + joined;
  else
    out.key = joined;
  return out;
}

bool path_key_within(std::string_view k, std::string_view r) {
  if (r.empty()) return false;
  if (k == r) return true;
  if (r == "/") return k.starts_with('/');
  return k.size() > r.size() && k.starts_with(r) && k[r.size()] == '/';
}

std::optional<fs::path> host_canonical_non_following(const fs::path& path) {
  struct stat st{};
  const bool is_link = lstat_ok(path, st) && S_ISLNK(st.st_mode);
  if (!is_link)
    if (auto c = canonical_of(path)) return c;
  const fs::path name = path.filename();
  if (path.has_parent_path() && !name.empty() && name != "." && name != "..")
    if (auto parent = canonical_of(path.parent_path())) return *parent / name;
  return std::nullopt;
}

bool host_path_touches_data_dir(const fs::path& path, const fs::path& data_dir, const std::optional<fs::path>& carveout,
                                bool include_ancestors) {
  std::vector<std::string> candidates{key_of(path)};
  if (auto nf = host_canonical_non_following(path)) candidates.push_back(key_of(*nf));
  std::optional<std::string> full;
  if (auto c = canonical_of(path)) full = key_of(*c);
  std::vector<std::string> data{key_of(data_dir)};
  if (auto c = canonical_of(data_dir)) data.push_back(key_of(*c));
  std::vector<std::string> carve;
  if (carveout) {
    carve.push_back(key_of(*carveout));
    if (auto c = canonical_of(*carveout)) carve.push_back(key_of(*c));
  }
  auto within_any = [](const std::string& k, const std::vector<std::string>& roots) {
    return std::ranges::any_of(roots, [&](const std::string& r) { return path_key_within(k, r); });
  };
  for (const auto& k : candidates) {
    if (within_any(k, carve)) continue;
    if (within_any(k, data)) return true;
    if (include_ancestors && std::ranges::any_of(data, [&](const std::string& d) { return path_key_within(d, k); }))
      return true;
  }
  if (full) {
    if (within_any(*full, carve)) return false;
    if (within_any(*full, data)) return true;
  }
  return false;
}

std::expected<void, std::string> verify_canonical_ancestor_within_roots(const fs::path& path,
                                                                        const std::vector<fs::path>& roots,
                                                                        const fs::path& data_dir,
                                                                        const std::optional<fs::path>& carveout) {
  fs::path a = path;
  struct stat st{};
  while (!lstat_ok(a, st)) {
    const fs::path parent = a.parent_path();
    if (parent.empty() || parent == a)
      return std::unexpected(sandbox_refusal("FILESYSTEM_SCOPE_DENIED: no existing ancestor directory found"));
    a = parent;
  }
  std::error_code ec;
  const fs::path ca = fs::canonical(a, ec);
  if (ec) return std::unexpected("FILESYSTEM_SCOPE_DENIED: canonicalization of ancestor failed: " + ec.message());
  const fs::path below = path.lexically_relative(a);
  const fs::path projected = below.empty() || below == "." ? ca : ca / below;
  if (!roots.empty()) {
    std::vector<fs::path> canon_roots;
    for (const auto& r : roots)
      if (auto c = canonical_of(r)) canon_roots.push_back(*c);
    if (canon_roots.empty())
      return std::unexpected(
          sandbox_refusal("FILESYSTEM_SCOPE_DENIED: allowed filesystem_scope roots cannot be canonicalized"));
    const bool ok = std::ranges::any_of(canon_roots, [&](const fs::path& r) {
      return path_within(ca, r) && path_within(projected.lexically_normal(), r);
    });
    if (!ok)
      return std::unexpected(
          sandbox_refusal("FILESYSTEM_SCOPE_DENIED: canonical ancestor escapes allowed filesystem_scope"));
  }
  for (const fs::path* p : {&path, &ca, &projected})
    if (host_path_touches_data_dir(*p, data_dir, carveout, false))
      return std::unexpected(sandbox_refusal(kDataDirDenied));
  return {};
}

std::expected<void, std::string> verify_canonical_in_scope(const FileSandbox& box, const fs::path& canonical) {
  const fs::path shared_root = shared_storage_root(box);
  const std::optional<fs::path> carveout =
      box.scope == kScopeFullFilesystem ? std::nullopt : shared_files_carveout(box.staging_dir, shared_root);
  std::vector<fs::path> roots;
  if (box.scope == kScopeSandboxShared)
    roots.push_back(shared_root);
  else if (box.scope != kScopeFullFilesystem)
    roots = user_home_roots(build_live_host_path_env(box.env, box.host_os, shared_root.native()));
  return verify_canonical_ancestor_within_roots(canonical, roots, box.state_dir, carveout);
}

std::expected<ResolvedHostPath, std::string> resolve_agent_file_path(const FileSandbox& box,
                                                                     std::optional<std::string_view> path,
                                                                     bool no_follow_final) {
  const HostEnv& henv = box.env;
  const fs::path shared_root = shared_storage_root(box);
  const std::optional<fs::path> carveout = shared_files_carveout(box.staging_dir, shared_root);
  const HostPathEnv env = build_live_host_path_env(henv, box.host_os, shared_root.native());
  const std::string_view raw = path.value_or("");
  if (raw.find('\0') != std::string_view::npos)
    return std::unexpected(sandbox_refusal("INVALID_PATH: NUL byte in path is forbidden"));
  std::string_view t = uni::trim_white_space(raw);
  if (t.starts_with("\\\\?\\") || t.starts_with("//?/")) t.remove_prefix(4);
  if ((t == "@drives" || t == "/@drives") && box.scope != kScopeFullFilesystem)
    return std::unexpected(sandbox_refusal("FILESYSTEM_SCOPE_DENIED: @drives requires full_filesystem scope"));
  if (box.scope == kScopeSandboxShared) return resolve_sandbox_shared(box, shared_root, carveout, t, no_follow_final);
  if (box.scope == kScopeFullFilesystem) {
    auto resolved = resolve_host_file_path_with_env(env, shared_root.native(), raw);
    if (!resolved) return resolved;
    auto examined = link_step(resolved->host_path, no_follow_final, box.state_dir, std::nullopt);
    if (!examined) return std::unexpected(examined.error());
    if (auto ok = verify_canonical_ancestor_within_roots(*examined, {}, box.state_dir, std::nullopt); !ok)
      return std::unexpected(ok.error());
    return resolved;
  }
  return resolve_user_home(box, env, shared_root, carveout, t, raw, no_follow_final);
}

}  // namespace wevi_zivara_app_lib::agent_host
