#include "cli/runner/cp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/runner/handlers.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace uni = wevi_proto::unicode;
using Outcome = std::expected<void, std::string>;
using Reply = std::expected<json, std::string>;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string as_text(const fs::path& p) { return uni::from_utf8_lossy(p.native()); }

// The host names its paths from the home folder, which it calls "/": a person
// knows that folder as "~".
std::string from_home(std::string_view host_path) {
  if (!host_path.starts_with('/')) return std::string(host_path);
  return "~" + std::string(host_path == "/" ? "" : host_path);
}

// One file tool call on the host: its structured content, or the failure as text.
asio::awaitable<Reply> file_call(Dispatcher& dispatcher, const std::optional<std::string>& host, std::string tool,
                                 json arguments) {
  if (host) arguments["host_id"] = *host;
  co_return co_await call_for_content(dispatcher, std::move(tool), std::move(arguments));
}

// The (device, inode) of a directory, following symbolic links.
using DirId = std::pair<dev_t, ino_t>;
std::optional<DirId> dir_id(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

struct UploadWalk {
  Dispatcher& dispatcher;
  const std::optional<std::string>& host;
  const std::string& lease;
  std::uint64_t& copied;
  std::vector<DirId> path;  // the directories being walked, outermost first
};

asio::awaitable<Outcome> upload_dir_recursive(UploadWalk& walk, fs::path local_dir, std::string zivara_dir) {
  if (walk.path.size() > static_cast<std::size_t>(kMaxCopyDepth))
    co_return std::unexpected("directory tree deeper than 64 levels: " + as_text(local_dir));
  json mkdir{{"path", zivara_dir}};
  if (auto made = co_await file_call(walk.dispatcher, walk.host, "wevi_fs_mkdir", std::move(mkdir)); !made)
    co_return std::unexpected(made.error());
  std::error_code ec;
  fs::directory_iterator it(local_dir, ec);
  if (ec) co_return std::unexpected("failed to read local dir " + as_text(local_dir) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path child = it->path();
    const std::string remote = join_zivara_path(zivara_dir, uni::from_utf8_lossy(child.filename().native()));
    std::error_code kind_ec;
    const auto status = fs::status(child, kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(status)) {
      const auto id = dir_id(child);
      if (!id) continue;
      if (std::find(walk.path.begin(), walk.path.end(), *id) != walk.path.end()) {
        print_line(stderr, "  skip (symlink loop): " + as_text(child));
        continue;
      }
      walk.path.push_back(*id);
      auto inner = co_await upload_dir_recursive(walk, child, remote);
      walk.path.pop_back();
      if (!inner) co_return inner;
    } else if (fs::is_regular_file(status)) {
      print_line(stderr, "  -> remote:" + remote);
      json upload{{"local_path", as_text(child)}, {"zivara_path", remote}, {"lease_mode", walk.lease}};
      if (auto sent = co_await file_call(walk.dispatcher, walk.host, "wevi_fs_upload", std::move(upload)); !sent)
        co_return std::unexpected(sent.error());
      ++walk.copied;
    }
  }
  if (ec) co_return std::unexpected("failed to read local dir " + as_text(local_dir) + ": " + ec.message());
  co_return Outcome{};
}

asio::awaitable<Outcome> download_dir_recursive(Dispatcher& dispatcher, const std::optional<std::string>& host,
                                                std::string zivara_dir, fs::path local_dir, std::uint64_t& copied,
                                                int depth) {
  // A host may list a folder inside itself without end.
  if (depth > kMaxCopyDepth) co_return std::unexpected("directory tree deeper than 64 levels: " + zivara_dir);
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec) co_return std::unexpected("failed to create local dir " + as_text(local_dir) + ": " + ec.message());
  json list{{"path", zivara_dir}};
  const auto listed = co_await file_call(dispatcher, host, "wevi_fs_list", std::move(list));
  if (!listed) co_return std::unexpected(listed.error());
  const json listing = listed->is_object() ? listed->value("listing", json(nullptr)) : json(nullptr);
  if (!listing.is_object() || !listing.contains("entries") || !listing["entries"].is_array()) co_return Outcome{};
  for (const auto& entry : listing["entries"]) {
    if (!entry.is_object()) continue;
    const std::string name = string_member(entry, "name").value_or("");
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) continue;
    const std::string remote = string_member(entry, "path").value_or(join_zivara_path(zivara_dir, name));
    const fs::path child = local_dir / name;
    if (bool_member(entry, "is_dir", false)) {
      auto inner = co_await download_dir_recursive(dispatcher, host, remote, child, copied, depth + 1);
      if (!inner) co_return inner;
      continue;
    }
    print_line(stderr, "  <- " + as_text(child));
    json download{{"zivara_path", remote}, {"local_path", as_text(child)}};
    if (auto got = co_await file_call(dispatcher, host, "wevi_fs_download", std::move(download)); !got)
      co_return std::unexpected(got.error());
    ++copied;
  }
  co_return Outcome{};
}

// The last component of `path` to name a copied directory by inside a destination
// directory; `fallback` when it has none, is "." or "..", or is not UTF-8.
std::string copy_name(const fs::path& path, std::string_view fallback) {
  std::string last = path.filename().native();
  const bool plain = !last.empty() && last != "." && last != ".." && uni::is_valid_utf8(last);
  return plain ? last : std::string(fallback);
}

bool is_dir_entry(const json& stat) {
  const json entry = stat.is_object() ? stat.value("entry", json(nullptr)) : json(nullptr);
  return bool_member(entry, "is_dir", false);
}

asio::awaitable<Reply> upload(Dispatcher& dispatcher, const std::string& lease, const std::optional<std::string>& host,
                              const std::string& local, const std::string& remote, bool recursive) {
  const std::string abs = to_abs_local_string(local);
  std::error_code ec;
  const auto status = fs::status(abs, ec);
  if (ec || !fs::exists(status)) co_return std::unexpected("local source does not exist: " + abs);
  if (fs::is_directory(status)) {
    if (!recursive) co_return std::unexpected("'" + abs + "' is a directory; pass '-r' to copy recursively");
    json stat_args{{"path", remote}};
    if (host) stat_args["host_id"] = *host;
    const auto stat = co_await dispatcher.call_tool("wevi_fs_stat", std::move(stat_args));
    if (!stat) co_return std::unexpected(stat.error());
    // A refused stat means the destination is not there yet.
    const bool into = (!extract_tool_error(*stat) && is_dir_entry(structured_content(*stat))) ||
                      (!remote.empty() && is_separator(remote.back())) || remote == ".";
    const std::string base = into ? join_zivara_path(remote, copy_name(abs, "dir")) : remote;
    std::uint64_t copied = 0;
    UploadWalk walk{dispatcher, host, lease, copied, {}};
    if (const auto id = dir_id(abs)) walk.path.push_back(*id);
    if (auto done = co_await upload_dir_recursive(walk, abs, base); !done) co_return std::unexpected(done.error());
    co_return json{
        {"ok", true}, {"direction", "upload"}, {"recursive", true}, {"files_copied", copied}, {"zivara_path", base}};
  }
  print_line(stderr, "Uploading " + abs + " -> remote:" + remote + " ...");
  json arguments{{"local_path", uni::from_utf8_lossy(abs)}, {"zivara_path", remote}, {"lease_mode", lease}};
  auto sent = co_await file_call(dispatcher, host, "wevi_fs_upload", std::move(arguments));
  if (!sent) co_return sent;
  print_line(stderr, fmt::format("Uploaded -> {} (dedup={})",
                                 display_text(from_home(string_member(*sent, "zivara_path").value_or(""))),
                                 bool_member(*sent, "dedup_hit", false)));
  co_return sent;
}

asio::awaitable<Reply> download(Dispatcher& dispatcher, const std::optional<std::string>& host,
                                const std::string& remote, const std::string& local, bool recursive) {
  const std::string abs = to_abs_local_string(local);
  json stat_args{{"path", remote}};
  auto stat = co_await file_call(dispatcher, host, "wevi_fs_stat", std::move(stat_args));
  if (!stat) co_return stat;
  if (stat->is_object() && stat->contains("exists") && (*stat)["exists"] == false)
    co_return std::unexpected("FILE_NOT_FOUND: remote path '" + remote + "' does not exist");
  std::error_code ec;
  const bool local_is_dir = fs::is_directory(abs, ec);
  if (is_dir_entry(*stat)) {
    if (!recursive) co_return std::unexpected("'remote:" + remote + "' is a directory; pass '-r' to copy recursively");
    const fs::path target = local_is_dir ? fs::path(abs) / copy_name(remote, "zivara_dir") : fs::path(abs);
    std::uint64_t copied = 0;
    if (auto done = co_await download_dir_recursive(dispatcher, host, remote, target, copied, 0); !done)
      co_return std::unexpected(done.error());
    co_return json{{"ok", true},
                   {"direction", "download"},
                   {"recursive", true},
                   {"files_copied", copied},
                   {"local_path", as_text(target)}};
  }
  print_line(stderr, "Downloading remote:" + remote + " -> " + abs + " ...");
  const bool into_dir = (!local.empty() && is_separator(local.back())) || local_is_dir;
  json arguments{{"zivara_path", remote}, {into_dir ? "local_dir" : "local_path", uni::from_utf8_lossy(abs)}};
  auto got = co_await file_call(dispatcher, host, "wevi_fs_download", std::move(arguments));
  if (!got) co_return got;
  print_line(stderr, fmt::format("Downloaded -> {} ({} bytes)", string_member(*got, "local_path").value_or(""),
                                 unsigned_member(*got, "bytes").value_or(0)));
  co_return got;
}

}  // namespace

std::string join_zivara_path(std::string_view base, std::string_view name) {
  const bool had_base = !base.empty();
  while (!base.empty() && is_separator(base.back())) base.remove_suffix(1);
  if (base.empty() && had_base) return "/" + std::string(name);  // the root
  if (base.empty() || base == ".") return std::string(name);
  return std::string(base) + "/" + std::string(name);
}

std::string to_abs_local_string(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  if (ec) return std::string(path);
  return (cwd / fs::path(path)).native();
}

asio::awaitable<std::expected<json, std::string>> execute_cp_command(Dispatcher& dispatcher, std::string lease_mode,
                                                                     std::optional<std::string> host_id,
                                                                     args::CopyEndpoint src, args::CopyEndpoint dst,
                                                                     bool recursive) {
  const auto* local_src = std::get_if<args::LocalPath>(&src);
  const auto* remote_dst = std::get_if<args::ZivaraPath>(&dst);
  if (local_src && remote_dst)
    co_return co_await upload(dispatcher, lease_mode, host_id, local_src->path, remote_dst->path, recursive);
  const auto* remote_src = std::get_if<args::ZivaraPath>(&src);
  const auto* local_dst = std::get_if<args::LocalPath>(&dst);
  if (remote_src && local_dst)
    co_return co_await download(dispatcher, host_id, remote_src->path, local_dst->path, recursive);
  co_return std::unexpected(std::string("invalid copy endpoints"));
}

asio::awaitable<int> run_cp(RunnerContext& ctx, zc::Cp cmd) {
  const std::string lease = cmd.lease_mode.value_or("background");
  const auto ensured = co_await ensure_connected_and_mode(
      ctx.dispatcher, resolve_effective_host(cmd.host, ctx.state.default_host_id), lease);
  if (!ensured) {
    report_error(ensured.error());
    co_return 1;
  }
  const auto result = co_await execute_cp_command(ctx.dispatcher, lease, *ensured, std::move(cmd.src),
                                                  std::move(cmd.dst), cmd.recursive);
  if (!result) {
    report_error(result.error());
    co_return 1;
  }
  if (cmd.json) print_json(*result);
  co_return 0;
}

}  // namespace wevi_cli::runner
