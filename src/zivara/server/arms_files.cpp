// File requests: browsing, the chunked upload with its SHA-256 check and the
// content-addressed staging cache, and the chunked download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "apk/sha256/sha256.hpp"
#include "proto/request/host_rules.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"
#include "zivara/server/dispatch.hpp"
#include "zivara/server/staging_cache.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::server {

namespace {

using namespace wevi_proto::request;
namespace ev = wevi_proto::event;
namespace fs = std::filesystem;

std::string sys_error(int err) { return std::strerror(err); }

// Writes all of `data` at `offset` of the open file.
std::expected<void, std::string> write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Chunk digests run on the blocking pool; beyond this many bytes waiting
// there the upload is read back at its commit instead.
constexpr std::size_t kMaxUnhashedUploadBytes = 16u << 20;

void post_to_pool(std::function<void()> job) { asio::post(rt::default_blocking_pool().executor(), std::move(job)); }

std::shared_ptr<wevi_apk::sha256::BackgroundSha256> pooled_sha256() {
  return wevi_apk::sha256::BackgroundSha256::create(post_to_pool, kMaxUnhashedUploadBytes);
}

// The file gate of the requests that name a target.
std::optional<RpcOutcome> file_gate(HostSession& s, std::string_view target, bool mcp_origin, std::string_view action) {
  auto& b = *s.backend;
  if (auto st = b.check_mcp_permission(mcp_origin, action); !st)
    return error_reply(extract_error_code_or_default(st.error(), "PERM_MCP_DISABLED"), st.error());
  if (!mcp_origin) return std::nullopt;
  const auto lock = b.query_host_lock_state(target);
  if (lock.known && (!lock.locked || s.arms.terminal_unlocked)) return std::nullopt;
  return error_reply("HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED: verify system password or security code first");
}

template <class T>
std::optional<RpcOutcome> failure(const std::expected<HostResult<T>, std::string>& r, std::string_view fallback) {
  if (!r) return error_reply("internal", r.error());
  if (!*r) return error_reply(extract_error_code_or_default(r->error(), fallback), r->error());
  return std::nullopt;
}

HostResult<bool> as_result(HostStatus st) {
  if (!st) return std::unexpected(st.error());
  return true;
}

asio::awaitable<RpcOutcome> upload_init(const UploadPackageInit& r, HostSession& s) {
  auto& b = *s.backend;
  if (auto g = file_gate(s, r.target_id, r.mcp_origin, "file_write")) co_return std::move(*g);
  if (!is_safe_upload_id(r.upload_id))
    co_return error_reply("bad_upload_id", "upload_id contains disallowed characters");
  // The name becomes a file name on the host, where a NUL would end it early: refused as
  // every path with a NUL is, rather than stored under a shorter name than the one reported.
  if (r.file_name.find('\0') != std::string::npos)
    co_return error_reply("INVALID_PATH", "INVALID_PATH: NUL byte in file name is forbidden");
  if (s.arms.uploads.size() >= kMaxOpenTransfers && !s.arms.uploads.contains(r.upload_id))
    co_return error_reply("too_many_uploads", "maximum concurrent uploads reached");
  const fs::path dir = b.staging_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const bool plain = is_file_transfer(r.transfer_kind);
  b.on_controller_activity(s.session_id, plain ? "file_upload" : "apk_install", r.file_name);
  const auto ext = staged_extension(r.file_name, plain);
  auto digest = normalize_sha256(r.sha256);
  if (!digest) co_return error_reply("bad_sha256", "sha256 must be 64 hex characters");

  InFlightUpload u;
  u.target_id = r.target_id;
  u.file_name = r.file_name;
  u.sha256 = *digest;
  u.transfer_kind = plain ? "file" : "package";
  u.staged_path = dir / (*digest + "." + ext);
  // The session id keeps two sessions with the same upload id apart.
  u.part_path = dir / ("part-" + s.session_id + "-" + r.upload_id + "." + ext);
  u.dest_dir = r.dest_dir;
  u.total_bytes = r.total_bytes;
  u.auto_launch = r.auto_launch;
  u.mcp_origin = r.mcp_origin;
  u.instant_dedup_hit =
      fs::is_regular_file(u.staged_path, ec) && fs::file_size(u.staged_path, ec) == r.total_bytes && !ec;
  if (!u.instant_dedup_hit) {
    const auto space = fs::space(dir, ec);
    if (r.total_bytes > kMaxDownloadBytes || (!ec && r.total_bytes > space.available))
      co_return error_reply("quota_exceeded", "upload larger than the host can stage");
    fs::remove(u.part_path, ec);
    rt::UniqueFd fd(::open(u.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) co_return error_reply("io_error", "cannot create staging file: " + sys_error(errno));
    u.part_fd = std::make_shared<rt::UniqueFd>(std::move(fd));
    u.running_sha256 = pooled_sha256();
  }
  u.received_bytes = u.instant_dedup_hit ? u.total_bytes : 0;
  const bool hit = u.instant_dedup_hit;
  if (auto old = s.arms.uploads.find(r.upload_id);
      old != s.arms.uploads.end() && !old->second.instant_dedup_hit && old->second.part_path != u.part_path)
    fs::remove(old->second.part_path, ec);
  s.arms.uploads.insert_or_assign(r.upload_id, std::move(u));
  co_return one_reply(ev::UploadReady{r.upload_id, hit});
}

// On the strand itself: a hop to the blocking pool and back per chunk costs
// more than the work on a busy machine. Only the digest, which the answer
// does not wait for, goes there.
RpcOutcome upload_chunk(const UploadPackageChunk& r, HostSession& s) {
  auto it = s.arms.uploads.find(r.upload_id);
  if (it == s.arms.uploads.end()) return error_reply("unknown_upload", "upload session not found");
  auto& u = it->second;
  if (u.instant_dedup_hit) return one_reply(ev::UploadAck{r.upload_id, u.total_bytes});
  // Decoded into a buffer the digest has finished with, when there is one.
  auto data = u.running_sha256 ? u.running_sha256->spare() : std::vector<std::uint8_t>();
  data.resize(ws::base64_decoded_bound(r.data_base64.size()));
  const auto decoded = ws::base64_decode_into(r.data_base64, data.data());
  if (!decoded) return error_reply("bad_base64", "invalid chunk base64");
  data.resize(*decoded);
  if (!upload_chunk_fits(r.offset, data.size(), u.total_bytes))
    return error_reply("quota_exceeded", "upload chunk offset/size exceeds declared package length");
  // The running digest holds only while every chunk comes once and in order.
  if (r.offset != u.hashed_bytes) u.running_sha256.reset();
  if (auto w = write_at(u.part_fd->get(), r.offset, data); !w) {
    u.running_sha256.reset();
    return error_reply("io_error", "chunk write failed: " + w.error());
  }
  const std::uint64_t end = r.offset + data.size();  // fits: checked above
  if (u.running_sha256) {
    if (u.running_sha256->add(std::move(data)))
      u.hashed_bytes = end;
    else
      u.running_sha256.reset();
  }
  u.received_bytes = std::max(u.received_bytes, end);
  return one_reply(ev::UploadAck{r.upload_id, u.received_bytes});
}

asio::awaitable<void> commit_worker(std::optional<std::uint64_t> req_id, std::string upload_id, InFlightUpload u,
                                    HostBackendHandle backend, std::shared_ptr<RepliesQueue> replies,
                                    std::shared_ptr<WorkerSlots> slots) {
  auto report = [&](std::string status, std::optional<std::string> package, std::string detail) {
    send_deferred(replies, req_id,
                  ev::InstallStatus{upload_id, u.target_id, std::move(package), std::move(status), std::move(detail)});
  };
  std::error_code ec;
  bool reported = false;
  if (!u.instant_dedup_hit) {
    // Read back only when the chunks did not all come once and in order.
    auto running = u.hashed_bytes == u.total_bytes ? std::move(u.running_sha256) : nullptr;
    u.running_sha256.reset();
    u.part_fd.reset();
    auto digest_job = run_job([p = u.part_path, running = std::move(running)]() {
      auto known = running ? running->finish() : std::nullopt;
      return known ? std::expected<std::string, wevi_apk::IoError>(std::move(*known))
                   : wevi_apk::sha256::sha256_file_hex(p);
    });
    auto digest = co_await std::move(digest_job);
    if (!digest || !*digest) {
      fs::remove(u.part_path, ec);
      report("failed", std::nullopt, "unable to read staged package " + u.file_name);
      reported = true;
    } else if (**digest != u.sha256) {
      fs::remove(u.part_path, ec);
      report("failed", std::nullopt, "SHA-256 mismatch (expected " + u.sha256 + ", got " + **digest + ")");
      reported = true;
    } else {
      fs::rename(u.part_path, u.staged_path, ec);
    }
  }
  if (!reported) {
    const bool plain = u.transfer_kind == "file";
    auto res_job = run_job([backend, u, plain]() -> HostResult<InstalledPackage> {
      if (!plain) return backend->install_staged_package(u.target_id, u.staged_path, u.auto_launch);
      auto pushed = backend->push_staged_file_to(u.target_id, u.staged_path, u.file_name, u.dest_dir);
      std::error_code e;
      if (!pushed && !u.instant_dedup_hit) fs::remove(u.staged_path, e);
      if (!pushed) return std::unexpected(pushed.error());
      return InstalledPackage{std::nullopt, std::move(*pushed)};
    });
    auto res = co_await std::move(res_job);
    if (!res) {
      report("failed", std::nullopt, res.error());
    } else if (!*res) {
      report("failed", std::nullopt, res->error());
    } else {
      report("succeeded", std::move((*res)->package_name), std::move((*res)->detail));
    }
    // After the answer: deleting a large staged file that no longer fits takes a
    // while (about 0.1 s for 256 MiB), and the controller need not wait for it.
    // The slot is held until it is done, so the next commit sees the pruned cache.
    if (plain) {
      auto prune_job = run_job([backend, p = u.staged_path] {
        prune_generic_file_staging_cache(backend->staging_dir(), p);
        return true;
      });
      (void)co_await std::move(prune_job);
    }
  }
  backend.reset();
  if (slots) slots->release();
}

asio::awaitable<RpcOutcome> upload_commit(std::optional<std::uint64_t> req_id, const UploadPackageCommit& r,
                                          HostSession& s) {
  auto node = s.arms.uploads.extract(r.upload_id);
  if (node.empty()) co_return error_reply("unknown_upload", "upload session not found");
  auto u = std::move(node.mapped());
  if (auto g = file_gate(s, u.target_id, u.mcp_origin, "file_write")) {
    std::error_code ec;
    if (!u.instant_dedup_hit) fs::remove(u.part_path, ec);
    co_return std::move(*g);
  }
  if (s.arms.commit_slots) co_await s.arms.commit_slots->acquire();
  asio::co_spawn(co_await asio::this_coro::executor,
                 commit_worker(req_id, r.upload_id, std::move(u), s.backend, s.arms.replies, s.arms.commit_slots),
                 asio::detached);
  co_return RpcOutcome{};
}

struct StagedForDownload {
  StagedDownload staged;
  std::uint64_t size = 0;
  std::string sha256;
};

asio::awaitable<RpcOutcome> download_init(const DownloadFileInit& r, HostSession& s) {
  auto& b = *s.backend;
  if (auto g = file_gate(s, r.target_id, r.mcp_origin, "file_read")) co_return std::move(*g);
  b.on_controller_activity(s.session_id, "file_download", r.zivara_path);
  if (!is_safe_upload_id(r.transfer_id))
    co_return error_reply("bad_transfer_id", "transfer_id contains disallowed characters");
  if (s.arms.downloads.size() >= kMaxOpenTransfers && !s.arms.downloads.contains(r.transfer_id))
    co_return error_reply("too_many_downloads", "maximum concurrent downloads reached");
  auto res_job = run_job([backend = s.backend, r]() -> HostResult<StagedForDownload> {
    auto staged = backend->stage_zivara_file_for_download(r.target_id, r.zivara_path);
    if (!staged) return std::unexpected(staged.error());
    std::error_code ec;
    auto drop = [&] {
      if (staged->temporary_copy) fs::remove(staged->local_path, ec);
    };
    const auto size = fs::file_size(staged->local_path, ec);
    if (ec) {
      auto text = "unable to stat remote file: " + ec.message();
      drop();
      return std::unexpected(text);
    }
    auto digest = wevi_apk::sha256::sha256_file_hex(staged->local_path);
    if (!digest) {
      auto text = "unable to hash remote file: " + digest.error().message;
      drop();
      return std::unexpected(text);
    }
    return StagedForDownload{std::move(*staged), size, std::move(*digest)};
  });
  auto res = co_await std::move(res_job);
  if (auto f = failure(res, "download_init_failed")) co_return std::move(*f);
  auto& d = **res;
  if (auto old = s.arms.downloads.find(r.transfer_id);
      old != s.arms.downloads.end() && old->second.temporary && old->second.staged_path != d.staged.local_path) {
    std::error_code ec;
    fs::remove(old->second.staged_path, ec);
  }
  s.arms.downloads.insert_or_assign(
      r.transfer_id, InFlightDownload{d.staged.local_path, d.size, d.staged.temporary_copy,
                                      std::make_shared<DownloadReadAhead>(d.staged.local_path, d.size, post_to_pool)});
  co_return one_reply(ev::DownloadReady{r.transfer_id, d.staged.file_name, d.size, d.sha256});
}

asio::awaitable<RpcOutcome> download_chunk(const DownloadFileChunk& r, HostSession& s) {
  auto it = s.arms.downloads.find(r.transfer_id);
  if (it == s.arms.downloads.end()) co_return error_reply("unknown_download", "download session not found");
  const auto reader = it->second.reader;
  const auto n = download_chunk_length(r.length);
  // The chunk was usually made on the blocking pool while the session
  // answered the one before; the next ones are started now.
  auto chunk = reader->take_ready(r.offset, n);
  reader->read_ahead(r.offset + n, n);
  if (!chunk) {
    auto res_job = run_job([reader, off = r.offset, n] { return reader->make(off, n); });
    auto res = co_await std::move(res_job);
    if (!res) co_return error_reply("internal", res.error());
    if (!*res) co_return error_reply("download_chunk_failed", res->error());
    chunk = std::move(**res);
  }
  co_return one_reply(ev::DownloadChunk{r.transfer_id, r.offset, chunk->eof, std::move(chunk->base64)});
}

RpcOutcome download_close(const DownloadFileClose& r, HostSession& s) {
  auto node = s.arms.downloads.extract(r.transfer_id);
  if (!node.empty() && node.mapped().temporary) {
    std::error_code ec;
    fs::remove(node.mapped().staged_path, ec);
  }
  return one_reply(ev::ActionOk{"download_close", r.transfer_id});
}

}  // namespace

ArmResult handle_file_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (auto* r = req.get<ListFiles>()) {
    if (auto g = file_gate(s, r->target_id, r->mcp_origin, "file_read")) co_return std::move(*g);
    auto res_job = run_job([backend = s.backend, r = *r] { return backend->list_zivara_files(r.target_id, r.path); });
    auto res = co_await std::move(res_job);
    if (auto f = failure(res, "list_files_failed")) co_return std::move(*f);
    auto& l = **res;
    co_return one_reply(ev::FilesList{std::move(l.target_id), std::move(l.current_path), std::move(l.parent_path),
                                      std::move(l.entries)});
  }
  if (auto* r = req.get<CreateDir>()) {
    if (auto g = file_gate(s, r->target_id, r->mcp_origin, "file_write")) co_return std::move(*g);
    auto res_job =
        run_job([backend = s.backend, r = *r] { return as_result(backend->create_zivara_dir(r.target_id, r.path)); });
    auto res = co_await std::move(res_job);
    if (auto f = failure(res, "create_dir_failed")) co_return std::move(*f);
    co_return one_reply(ev::ActionOk{"create_dir", "created"});
  }
  if (auto* r = req.get<DeleteFile>()) {
    if (auto g = file_gate(s, r->target_id, r->mcp_origin, "file_write")) co_return std::move(*g);
    auto res_job =
        run_job([backend = s.backend, r = *r] { return as_result(backend->delete_zivara_file(r.target_id, r.path)); });
    auto res = co_await std::move(res_job);
    if (auto f = failure(res, "delete_file_failed")) co_return std::move(*f);
    co_return one_reply(ev::ActionOk{"delete_file", "deleted"});
  }
  if (auto* r = req.get<StatFile>()) {
    if (auto g = file_gate(s, r->target_id, r->mcp_origin, "file_read")) co_return std::move(*g);
    auto res_job = run_job([backend = s.backend, r = *r] { return backend->stat_zivara_file(r.target_id, r.path); });
    auto res = co_await std::move(res_job);
    if (auto f = failure(res, "stat_file_failed")) co_return std::move(*f);
    auto& entry = **res;
    const bool exists = entry.has_value();
    co_return one_reply(ev::FileStat{r->target_id, exists, std::move(entry)});
  }
  if (auto* r = req.get<UploadPackageInit>()) co_return co_await upload_init(*r, s);
  if (auto* r = req.get<UploadPackageChunk>()) co_return upload_chunk(*r, s);
  if (auto* r = req.get<UploadPackageCommit>()) co_return co_await upload_commit(req_id, *r, s);
  if (auto* r = req.get<DownloadFileInit>()) co_return co_await download_init(*r, s);
  if (auto* r = req.get<DownloadFileChunk>()) co_return co_await download_chunk(*r, s);
  if (auto* r = req.get<DownloadFileClose>()) co_return download_close(*r, s);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
