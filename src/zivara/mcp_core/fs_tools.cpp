// The file tools: listing, stat, folder creation and deletion on the host, small texts
// through a private scratch folder, and whole files between this computer and the host.
//
// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "zivara/mcp_core/fs_tools.hpp"

#include <algorithm>
#include <system_error>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/tools.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::mcp_core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kReadTextDefaultBytes = 262'144;
constexpr std::size_t kWriteTextCapBytes = 262'144;

McpStructuredError fs_refusal(std::string code, std::string message) {
  return McpStructuredError::new_error(std::move(code), std::move(message), false, false);
}

// The scratch folder of one call, removed with its content however the call ends
// (abandoned calls included); a failed removal is ignored.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class FsControl { NotPaused, BackgroundOrOperate, CallLease };

// The control check, then the scope, on the pair the frame resolved (every file tool is
// gated, so there always is one).
std::expected<const McpResolvedTarget*, McpStructuredError> fs_checked_target(McpToolCall& call, FsControl control,
                                                                              std::string_view scope) {
  const McpResolvedTarget& r = *call.resolved;
  const std::string& host_id = r.client->identity.host_id;
  McpGateResult gate = control == FsControl::NotPaused ? call.engine.require_not_paused(host_id)
                       : control == FsControl::BackgroundOrOperate
                           ? call.engine.require_background_or_operate_mode(host_id)
                           : call.engine.require_background_or_operate_with_call_lease(host_id, call.args);
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (auto granted = check_target_mcp_scope(r.target, scope); !granted) return std::unexpected(granted.error());
  return &r;
}

// The checked pair and the tool's "path" (`required_str`), in that order.
struct FsPathCall {
  const McpResolvedTarget* target;
  std::string_view path;
};
std::expected<FsPathCall, McpStructuredError> fs_checked_path_call(McpToolCall& call, FsControl control,
                                                                   std::string_view scope) {
  auto t = fs_checked_target(call, control, scope);
  if (!t) return std::unexpected(std::move(t.error()));
  const auto path = required_str(call.args, "path");
  if (!path) return std::unexpected(path.error());
  return FsPathCall{*t, *path};
}

McpToolSuccess fs_acked(json value) { return McpToolSuccess{std::move(value), IdemDeliveryState::Acked}; }

bool fs_ends_with_separator(std::string_view s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// The folder of a remote file the agent named. A name without a folder ("notes.txt",
// "./notes.txt") lies in the scope's root ("."), where the host finds a bare name for
// every other file tool: a push that names no folder would land in the host's folder for
// received files instead, and the file would not read back by the name it was written as.
std::string fs_folder_of_named_file(std::optional<std::string> dir) { return dir ? std::move(*dir) : "."; }

// "zivara_path", or "path" only when "zivara_path" is absent.
const json* fs_remote_destination(const json& args) {
  const json* v = arg_member(args, "zivara_path");
  return v ? v : arg_member(args, "path");
}

}  // namespace

std::expected<json, McpStructuredError> text_from_downloaded_file(const fs::path& file, std::uint64_t max_bytes,
                                                                  std::uint64_t total_bytes) {
  auto bytes = vault::read_whole_file(file);
  if (!bytes)
    return std::unexpected(
        fs_refusal("IO_ERROR", "failed to read downloaded file: " + vault::system_error_text(bytes.error())));
  const std::string_view all(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (all.substr(0, kBinaryTestWindowBytes).find('\0') != std::string_view::npos)
    return std::unexpected(fs_refusal(
        "BINARY_FILE_REJECTED",
        "target file appears to be binary (contains NUL bytes); use wevi_fs_download instead of wevi_fs_read_text"));
  const std::string_view shown =
      all.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, all.size())));
  return json{{"content", wevi_proto::unicode::from_utf8_lossy(shown)},
              {"ok", true},
              {"total_bytes", total_bytes},
              {"truncated", max_bytes < total_bytes}};
}

asio::awaitable<McpToolResult> run_fs_list(McpToolCall& call) {
  const auto checked = fs_checked_target(call, FsControl::NotPaused, "file_read");
  if (!checked) co_return std::unexpected(checked.error());
  const McpResolvedTarget* const t = *checked;
  std::optional<std::string> path;
  if (const json* p = arg_member(call.args, "path"); p && p->is_string()) path = p->get<std::string>();
  auto op = t->client->list_files_with_origin(t->target.id, std::move(path), true);
  auto listing = co_await std::move(op);
  if (!listing) co_return std::unexpected(McpStructuredError::from_backend_err(listing.error(), false));
  json value;
  wevi_proto::json_value(value, *listing);
  co_return fs_acked(json{{"listing", std::move(value)}, {"ok", true}});
}

asio::awaitable<McpToolResult> run_fs_stat(McpToolCall& call) {
  const auto c = fs_checked_path_call(call, FsControl::NotPaused, "file_read");
  if (!c) co_return std::unexpected(c.error());
  const McpResolvedTarget* const t = c->target;
  const std::string_view path = c->path;
  auto op = t->client->stat_file_with_origin(t->target.id, std::string(path), true);
  auto stat = co_await std::move(op);
  if (!stat) co_return std::unexpected(McpStructuredError::from_backend_err(stat.error(), false));
  json entry = nullptr;
  if (stat->second) wevi_proto::json_value(entry, *stat->second);
  co_return fs_acked(
      json{{"entry", std::move(entry)}, {"exists", stat->second.has_value()}, {"ok", true}, {"path", path}});
}

asio::awaitable<McpToolResult> run_fs_mkdir(McpToolCall& call) {
  const auto c = fs_checked_path_call(call, FsControl::BackgroundOrOperate, "file_write");
  if (!c) co_return std::unexpected(c.error());
  const McpResolvedTarget* const t = c->target;
  const std::string_view path = c->path;
  auto op = t->client->create_dir_with_origin(t->target.id, std::string(path), true);
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(McpStructuredError::from_backend_err(made.error(), true));
  co_return fs_acked(json{{"ok", true}, {"path", path}});
}

asio::awaitable<McpToolResult> run_fs_delete(McpToolCall& call) {
  const auto c = fs_checked_path_call(call, FsControl::BackgroundOrOperate, "file_write");
  if (!c) co_return std::unexpected(c.error());
  const McpResolvedTarget* const t = c->target;
  const std::string_view path = c->path;
  auto op = t->client->delete_file_with_origin(t->target.id, std::string(path), true);
  auto gone = co_await std::move(op);
  if (!gone) co_return std::unexpected(McpStructuredError::from_backend_err(gone.error(), true));
  co_return fs_acked(json{{"deleted", true}, {"ok", true}, {"path", path}});
}

asio::awaitable<McpToolResult> run_fs_read_text(McpToolCall& call) {
  const auto c = fs_checked_path_call(call, FsControl::NotPaused, "file_read");
  if (!c) co_return std::unexpected(c.error());
  const McpResolvedTarget* const t = c->target;
  const std::string_view path = c->path;
  // Within 64 B..2 MiB by the schema.
  const std::uint64_t max_bytes = unsigned_arg(call.args, "max_bytes").value_or(kReadTextDefaultBytes);
  auto dir = call.engine.create_private_mcp_tmp_subdir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  const ScratchFolder scratch(std::move(*dir));
  // Only what the answer and the binary test look at crosses: a large file is not
  // fetched whole.
  client::DownloadArgs head{t->target.id,
                            std::string(path),
                            scratch.path().string(),
                            std::nullopt,
                            true,
                            std::max<std::uint64_t>(max_bytes, kBinaryTestWindowBytes)};
  auto op = t->client->download_zivara_file_unboxed(std::move(head));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(McpStructuredError::from_backend_err(got.error(), false));
  auto text = text_from_downloaded_file(got->local_path, max_bytes, got->total_bytes);
  if (!text) co_return std::unexpected(std::move(text.error()));
  (*text)["path"] = path;
  co_return fs_acked(std::move(*text));
}

asio::awaitable<McpToolResult> run_fs_write_text(McpToolCall& call) {
  const auto c = fs_checked_path_call(call, FsControl::BackgroundOrOperate, "file_write");
  if (!c) co_return std::unexpected(c.error());
  const McpResolvedTarget* const t = c->target;
  const std::string_view path = c->path;
  const json* content = arg_member(call.args, "content");
  if (!content || !content->is_string()) co_return std::unexpected(invalid_argument("missing 'content'"));
  const std::string& text = content->get_ref<const std::string&>();
  if (text.size() > kWriteTextCapBytes)
    co_return std::unexpected(fs_refusal(
        "MESSAGE_TOO_LARGE", "wevi_fs_write_text is capped at 256 KiB; use wevi_fs_upload for larger files"));
  auto dest = split_zivara_dest_dir_and_filename(path);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  auto dir = call.engine.create_private_mcp_tmp_subdir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  const ScratchFolder scratch(std::move(*dir));
  const fs::path local = scratch.path() / dest->file_name;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = vault::atomic_write_bytes(local, {data, text.size()}); !written)
    co_return std::unexpected(fs_refusal("IO_ERROR", "temp write failed: " + written.error()));
  auto op = t->client->upload_and_push_file_as_with_origin(
      t->target.id, local.string(), fs_folder_of_named_file(std::move(dest->dir)), dest->file_name, true);
  auto pushed = co_await std::move(op);
  if (!pushed) co_return std::unexpected(McpStructuredError::from_backend_err(pushed.error(), true));
  co_return fs_acked(json{
      {"bytes_written", text.size()}, {"dedup_hit", pushed->second}, {"ok", true}, {"path", std::move(pushed->first)}});
}

asio::awaitable<McpToolResult> run_fs_upload(McpToolCall& call) {
  const auto checked = fs_checked_target(call, FsControl::CallLease, "file_write");
  if (!checked) co_return std::unexpected(checked.error());
  const McpResolvedTarget* const t = *checked;
  const auto local_text = required_str(call.args, "local_path");
  if (!local_text) co_return std::unexpected(local_text.error());
  const auto local = call.engine.validate_local_mcp_transfer_path(*local_text, false);
  if (!local) co_return std::unexpected(local.error());

  // The destination: a folder (none: the host's default) and a name (none: the local one).
  std::optional<std::string> dir, name;
  const json* dest = fs_remote_destination(call.args);
  const std::string q = dest && dest->is_string()
                            ? std::string(wevi_proto::unicode::trim_white_space(dest->get_ref<const std::string&>()))
                            : std::string();
  if (!q.empty()) {
    if (fs_ends_with_separator(q) || q == "~") {
      dir = q;
    } else if (q != ".") {
      auto probe = t->client->stat_file_with_origin(t->target.id, q, true);
      auto stat = co_await std::move(probe);
      if (stat && stat->second && stat->second->is_dir) {
        dir = q;
      } else {
        auto split = split_zivara_dest_dir_and_filename(q);
        if (!split) co_return std::unexpected(std::move(split.error()));
        dir = fs_folder_of_named_file(std::move(split->dir));
        name = std::move(split->file_name);
      }
    }
  } else {
    dir = trimmed_string(call.args, "zivara_dir");
  }

  auto op = t->client->upload_and_push_file_as_with_origin(t->target.id, local->string(), std::move(dir),
                                                           std::move(name), true);
  auto pushed = co_await std::move(op);
  if (!pushed) co_return std::unexpected(McpStructuredError::from_backend_err(pushed.error(), true));
  co_return fs_acked(json{{"dedup_hit", pushed->second}, {"ok", true}, {"zivara_path", std::move(pushed->first)}});
}

asio::awaitable<McpToolResult> run_fs_download(McpToolCall& call) {
  const auto checked = fs_checked_target(call, FsControl::BackgroundOrOperate, "file_read");
  if (!checked) co_return std::unexpected(checked.error());
  const McpResolvedTarget* const t = *checked;
  const json* remote_arg = fs_remote_destination(call.args);
  const std::string remote =
      remote_arg && remote_arg->is_string()
          ? std::string(wevi_proto::unicode::trim_white_space(remote_arg->get_ref<const std::string&>()))
          : std::string();
  if (remote.empty())
    co_return std::unexpected(invalid_argument("wevi_fs_download requires 'zivara_path' (or 'path')"));
  const auto local_path = trimmed_string(call.args, "local_path");
  const auto local_dir = trimmed_string(call.args, "local_dir");
  if (!local_path && !local_dir)
    co_return std::unexpected(invalid_argument("wevi_fs_download requires either 'local_dir' or 'local_path'"));

  const std::string& given = local_path ? *local_path : *local_dir;
  const auto local = call.engine.validate_local_mcp_transfer_path(given, true);
  if (!local) co_return std::unexpected(local.error());
  std::error_code ec;
  const bool into_folder = !local_path || fs_ends_with_separator(*local_path) || fs::is_directory(*local, ec);
  auto op = into_folder
                ? t->client->download_zivara_file_to_dir_with_origin(t->target.id, remote, local->string(), true)
                : t->client->download_zivara_file_to_path_with_origin(t->target.id, remote, local->string(), true);
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(McpStructuredError::from_backend_err(got.error(), true));
  co_return fs_acked(json{{"bytes", got->total_bytes}, {"local_path", std::move(got->local_path)}, {"ok", true}});
}

}  // namespace wevi_zivara::mcp_core
