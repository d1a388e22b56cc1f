// The chunked upload and download engines and the client's transfer methods.
//
// Calls are made first and awaited after: g++ 12 may destroy a by-value
// argument of a call inside a co_await expression twice.
#include "zivara/client/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "apk/sha256/background.hpp"
#include "apk/sha256/sha256.hpp"
#include "proto/event/session_rules.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/background_flush.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::client {
namespace {

namespace fs = std::filesystem;
namespace ev = wevi_proto::event;
namespace req = wevi_proto::request;
using wevi_proto::WrpEvent;
using wevi_proto::WrpRpcRequest;

constexpr std::uint64_t kInitUploadSecs = 15;
constexpr std::uint64_t kChunkSecs = 30;
constexpr std::uint64_t kCommitSecs = 120;
constexpr std::uint64_t kInitDownloadSecs = 60;
constexpr std::uint64_t kCloseSecs = 5;

std::string sys_text(int err) { return vault::system_error_text(err); }

// A fresh version-4 UUID in its hyphenated form.
std::string fresh_uuid() {
  const std::string h = vault::random_uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The path's ordinary parts ('/'-separated, empty and "." dropped).
std::vector<std::string_view> path_parts(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto j = std::min(p.find('/', i), p.size());
    const auto part = p.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

void report(const TransferProgress& progress, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(done, total);
}

template <class T>
using Result = std::expected<T, std::string>;

struct Unexpected {
  std::string_view prefix;
  std::unexpected<std::string> operator()(const wevi_proto::WrpRpcMessage& m) const {
    return std::unexpected(std::string(prefix) + m.debug_text());
  }
};

// Writes all of `data` at `offset`; an interrupted write is repeated, one that takes nothing fails.
std::optional<std::string> write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_text(errno);
    if (n == 0) return std::string("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Reads exactly `out.size()` bytes at `offset`: the byte count read, short
// only where the file ends, or the system error.
std::expected<std::size_t, int> read_full_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A lane's end by failure: the text is kept in the window, and the throw
// makes the other lanes stop at once (the awaitable operators cancel them).
struct LaneStopped {};

// The state the lanes of one transfer share. They all run on the caller's
// executor, a strand like for every client operation, so no lock is needed.
struct Window {
  std::uint64_t next = 0;  // the first byte no lane has claimed yet
  std::uint64_t done = 0;  // bytes acknowledged (uploads) or written (downloads)
  std::optional<std::string> failure;

  [[noreturn]] void fail(std::string text) {
    if (!failure) failure = std::move(text);
    throw LaneStopped{};
  }
  // Claims the next range of at most one chunk before `end`; none when all are claimed.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> claim(std::uint64_t end) {
    if (failure || next >= end) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - next, kTransferChunkBytes));
    const auto at = next;
    next += length;
    return std::pair{at, length};
  }
};

// Runs `lanes` copies of `lane()` at once and waits for all of them.
template <class Lane>
asio::awaitable<void> run_lanes(std::size_t lanes, const Lane& lane) {
  using namespace wevi_zivara::rt::race_operators;
  if (lanes <= 1) {
    auto one = lane();
    co_await std::move(one);
    co_return;
  }
  auto both = lane() && run_lanes(lanes - 1, lane);
  co_await std::move(both);
}

// Runs the lanes; the first failure's text, else none. A cancellation of the
// caller goes on as the exception it is.
template <class Lane>
asio::awaitable<std::optional<std::string>> run_window(Window& w, const Lane& lane) {
  std::exception_ptr stopped;
  try {
    auto all = run_lanes(kTransferWindow, lane);
    co_await std::move(all);
  } catch (...) {
    stopped = std::current_exception();
  }
  if (w.failure) co_return w.failure;
  if (stopped) std::rethrow_exception(stopped);
  co_return std::nullopt;
}

// The digest of a download's bytes taken as they are written, so that the
// finished file need not be read back: pieces are hashed in file order on
// the blocking pool, while the lanes go on, and those that arrive ahead of a
// missing one wait (about a window's worth at most). Past that bound, or
// after a piece that goes back, it gives up and the file is read back instead.
class InOrderDigest {
 public:
  void add(std::uint64_t offset, std::vector<std::uint8_t>&& data) {
    if (given_up_) return;
    if (offset < hashed_ || ahead_bytes_ + data.size() > kAheadLimit) {
      give_up();
      return;
    }
    if (offset > hashed_) {
      ahead_bytes_ += data.size();
      if (!ahead_.emplace(offset, std::move(data)).second) give_up();
      return;
    }
    take(std::move(data));
    while (!given_up_ && !ahead_.empty() && ahead_.begin()->first <= hashed_) {
      auto node = ahead_.extract(ahead_.begin());
      ahead_bytes_ -= node.mapped().size();
      if (node.key() < hashed_) {
        give_up();
        return;
      }
      take(std::move(node.mapped()));
    }
  }
  // A buffer to decode the next piece into: one already hashed, when there is one.
  std::vector<std::uint8_t> spare() { return sha_ ? sha_->spare() : std::vector<std::uint8_t>(); }
  // The running digest when exactly the bytes before `end` went in, else
  // none; its `finish` may wait for the pool, so it is called there.
  std::shared_ptr<wevi_apk::sha256::BackgroundSha256> finish(std::uint64_t end) && {
    if (given_up_ || hashed_ != end) return nullptr;
    return std::move(sha_);
  }

 private:
  static constexpr std::size_t kAheadLimit = 2 * kTransferWindow * kTransferChunkBytes;
  void take(std::vector<std::uint8_t>&& data) {
    hashed_ += data.size();
    if (!sha_->add(std::move(data))) give_up();
  }
  void give_up() {
    given_up_ = true;
    ahead_.clear();
  }
  std::shared_ptr<wevi_apk::sha256::BackgroundSha256> sha_ = wevi_apk::sha256::BackgroundSha256::create(
      [](std::function<void()> job) { asio::post(rt::default_blocking_pool().executor(), std::move(job)); },
      2 * kAheadLimit);
  std::uint64_t hashed_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> ahead_;
  std::size_t ahead_bytes_ = 0;
  bool given_up_ = false;
};

// What the download's ending needs to know: the ".part" file to remove
// unless it became the destination.
struct DownloadFiles {
  std::string part_path;
  bool part_created = false;
  bool renamed = false;
};

asio::awaitable<Result<DownloadOutcome>> download_body(CallFn& call, const std::string& transfer_id,
                                                       const ev::DownloadReady& ready, const DownloadArgs& a,
                                                       const TransferProgress& progress, DownloadFiles& files) {
  using R = Result<DownloadOutcome>;
  const std::uint64_t total = ready.total_bytes;
  // A limited download stops there and closes the transfer; only a whole file has a digest to check.
  const std::uint64_t wanted = a.max_bytes ? std::min(total, *a.max_bytes) : total;
  const bool whole = wanted == total;
  if (wanted > kMaxDownloadBytes) co_return R(std::unexpect, text::kDownloadTooLarge);
  const std::string_view override_name =
      a.file_name ? wevi_proto::unicode::trim_white_space(*a.file_name) : std::string_view{};
  const std::string name = ev::download_local_name(override_name.empty() ? ready.file_name : override_name);
  const fs::path dir(a.local_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return R(std::unexpect, "cannot create local directory: " + sys_text(ec.value()));
  const fs::path final_path = dir / name;
  files.part_path = (dir / fmt::format(".{}.{}.part", name, transfer_id)).string();
  files.part_created = true;
  rt::UniqueFd part(::open(files.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!part)
    co_return R(std::unexpect, fmt::format("unable to create local file {}: {}", files.part_path, sys_text(errno)));
  // The flushes run off the lanes, on the flush pool: a busy disk makes one
  // wait (up to 0.2 s seen), and the lanes would wait with it.
  const auto flushing = BackgroundFlush::open(
      files.part_path, [](std::function<void()> job) { asio::post(rt::flush_pool().executor(), std::move(job)); });

  report(progress, 0, total);
  // Each lane asks for one claimed chunk at a time and writes it where it
  // belongs. A shorter answer makes the lane ask for the rest of its range;
  // an empty one or "eof" ends the file there: `end` comes down, nothing
  // beyond it is claimed, and what other lanes wrote past it is cut off
  // below, so the file is exactly the bytes before the first end.
  Window w;
  InOrderDigest written;
  std::uint64_t end = wanted;
  const auto lane = [&]() -> asio::awaitable<void> {
    const CallKinds chunk_kinds{{WrpEvent::DownloadChunk}, {}};
    while (auto range = w.claim(end)) {
      auto [offset, length] = *range;
      while (length > 0) {
        auto c = call(WrpRpcRequest(req::DownloadFileChunk{transfer_id, offset, length}), kChunkSecs, chunk_kinds);
        auto reply = co_await std::move(c);
        if (!reply) w.fail(std::move(reply.error()));
        const auto* chunk = reply->get<ev::DownloadChunk>();
        if (!chunk) w.fail(Unexpected{"unexpected DownloadFileChunk reply: "}(*reply).error());
        auto data = written.spare();
        data.resize(ws::base64_decoded_bound(chunk->data_base64.size()));
        const auto decoded = ws::base64_decode_into(chunk->data_base64, data.data());
        if (!decoded) w.fail("invalid base64 in download chunk");
        data.resize(*decoded);
        // The host does not choose how much we write beyond what it announced.
        if (data.size() > length) w.fail(std::string(text::kChunkTooLong));
        if (data.empty()) {
          end = std::min(end, offset);
          break;
        }
        if (auto e = write_all_at(part.get(), data, offset)) w.fail("local write failed: " + *e);
        flushing->wrote(data.size());
        const auto n = data.size();
        written.add(offset, std::move(data));
        offset += n;
        length -= static_cast<std::uint32_t>(n);
        w.done += n;
        report(progress, w.done, total);
        if (chunk->eof) {
          end = std::min(end, offset);
          break;
        }
      }
    }
  };
  auto window = run_window(w, lane);
  if (auto failed = co_await std::move(window)) co_return R(std::unexpect, std::move(*failed));
  if (end < wanted && ::ftruncate(part.get(), static_cast<off_t>(end)) != 0)
    co_return R(std::unexpect, "local write failed: " + sys_text(errno));
  // The flush and, when the bytes did not all pass in order, the reading
  // back run on the blocking pool.
  struct Flushed {
    std::optional<std::string> write_error;
    std::expected<std::string, wevi_apk::IoError> digest;
  };
  auto job = rt::run_blocking(rt::default_blocking_pool(), [part = std::move(part), p = files.part_path, whole,
                                                            running = std::move(written).finish(end)]() mutable {
    Flushed f{std::nullopt, std::string()};
    auto known = running ? running->finish() : std::nullopt;
    if (::fsync(part.get()) != 0 || ::close(part.release()) != 0) {
      f.write_error = sys_text(errno);
      return f;
    }
    if (!whole) return f;
    f.digest =
        known ? std::expected<std::string, wevi_apk::IoError>(std::move(*known)) : wevi_apk::sha256::sha256_file_hex(p);
    return f;
  });
  auto flushed = co_await std::move(job);
  if (!flushed) co_return R(std::unexpect, "hashing failed: the hashing task did not finish");
  if (flushed->write_error) co_return R(std::unexpect, "local write failed: " + *flushed->write_error);
  const auto& digest = flushed->digest;
  if (!digest) co_return R(std::unexpect, "unable to read downloaded file: " + digest.error().message);
  if (whole && *digest != ready.sha256)
    co_return R(std::unexpect, fmt::format("SHA-256 mismatch (expected {}, got {})", ready.sha256, *digest));
  // The file this one replaces is held across the rename by a path reference (which
  // opens nothing), and let go where freeing its blocks is not part of the download.
  rt::UniqueFd replaced(::open(final_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::rename(files.part_path.c_str(), final_path.c_str()) != 0)
    co_return R(std::unexpect, fmt::format("unable to save {}: {}", final_path.string(), sys_text(errno)));
  files.renamed = true;
  rt::close_on_blocking_pool(std::move(replaced));
  // The rename itself survives a crash once the directory is flushed too.
  if (rt::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
  co_return DownloadOutcome{final_path.string(), total};
}

}  // namespace

std::string upload_file_name(std::string_view local_path, const std::optional<std::string>& override_name) {
  if (override_name) {
    if (auto t = wevi_proto::unicode::trim_white_space(*override_name); !t.empty()) return std::string(t);
  }
  const auto parts = path_parts(local_path);
  if (!parts.empty() && parts.back() != "..") return vault::utf8_file_name_or(fs::path(parts.back()), "upload.bin");
  return "upload.bin";
}

std::pair<std::string, std::optional<std::string>> split_local_target(std::string_view local_path) {
  const auto parts = path_parts(local_path);
  std::optional<std::string> name;
  if (!parts.empty() && parts.back() != "..") name = std::string(parts.back());
  // The directory is everything before the last part (a leading "/" kept).
  std::string dir;
  if (!parts.empty()) {
    const auto last = parts.back();
    dir = std::string(local_path.substr(0, static_cast<std::size_t>(last.data() - local_path.data())));
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = ".";
  return {dir, name};
}

asio::awaitable<Result<UploadOutcome>> run_upload(CallFn call, UploadArgs a, TransferProgress progress) {
  using R = Result<UploadOutcome>;
  struct stat st{};
  if (::stat(a.local_path.c_str(), &st) != 0)
    co_return R(std::unexpect, fmt::format("unable to stat {}: {}", a.local_path, sys_text(errno)));
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::string file_name = upload_file_name(a.local_path, a.file_name);

  auto job = rt::run_blocking(rt::default_blocking_pool(),
                              [p = a.local_path] { return wevi_apk::sha256::sha256_file_hex(p); });
  auto digest = co_await std::move(job);
  if (!digest) co_return R(std::unexpect, "hashing task failed: the hashing task did not finish");
  if (!*digest) co_return R(std::unexpect, fmt::format("unable to read {}: {}", a.local_path, digest->error().message));

  const std::string upload_id = fresh_uuid();
  req::UploadPackageInit init{upload_id,     a.target_id,     std::move(file_name), total,       std::move(**digest),
                              a.auto_launch, a.transfer_kind, a.dest_dir,           a.mcp_origin};
  auto ic = call(WrpRpcRequest(std::move(init)), kInitUploadSecs, CallKinds{{WrpEvent::UploadReady}, {}});
  auto ready = co_await std::move(ic);
  if (!ready) co_return R(std::unexpect, std::move(ready.error()));
  const auto* r = ready->get<ev::UploadReady>();
  if (!r) co_return Unexpected{"unexpected UploadPackageInit reply: "}(*ready);
  const bool hit = r->instant_dedup_hit;
  report(progress, 0, total);

  if (hit) {
    report(progress, total, total);
  } else {
    rt::UniqueFd fd(::open(a.local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) co_return R(std::unexpect, fmt::format("unable to open {}: {}", a.local_path, sys_text(errno)));
    // Exactly the announced size: the last read is cut there, and a file
    // that ends early fails here rather than at the host's size check.
    Window w;
    const auto lane = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(kTransferChunkBytes);
      while (auto range = w.claim(total)) {
        const auto [offset, length] = *range;
        const std::span<std::uint8_t> bytes(buffer.data(), length);
        auto n = read_full_at(fd.get(), bytes, offset);
        if (!n) w.fail("chunk read failed: " + sys_text(n.error()));
        if (*n < length) w.fail(std::string(text::kUploadFileChanged));
        auto cc = call(WrpRpcRequest(req::UploadPackageChunk{upload_id, offset, ws::base64_encode(bytes)}), kChunkSecs,
                       CallKinds{{WrpEvent::UploadAck}, {}});
        auto ack = co_await std::move(cc);
        if (!ack) w.fail(std::move(ack.error()));
        w.done += length;
        report(progress, w.done, total);
      }
    };
    auto window = run_window(w, lane);
    if (auto failed = co_await std::move(window)) co_return R(std::unexpect, std::move(*failed));
  }

  auto mc =
      call(WrpRpcRequest(req::UploadPackageCommit{upload_id}), kCommitSecs, CallKinds{{WrpEvent::InstallStatus}, {}});
  auto done = co_await std::move(mc);
  if (!done) co_return R(std::unexpect, std::move(done.error()));
  const auto* s = done->get<ev::InstallStatus>();
  if (!s) co_return Unexpected{"unexpected commit reply: "}(*done);
  if (s->status != "succeeded" && s->status != "user_confirm_required") co_return R(std::unexpect, s->detail);
  co_return UploadOutcome{s->detail, s->package_name, hit};
}

asio::awaitable<Result<DownloadOutcome>> run_download(CallFn call, DownloadArgs a, TransferProgress progress) {
  using R = Result<DownloadOutcome>;
  const std::string transfer_id = fresh_uuid();
  auto ic = call(WrpRpcRequest(req::DownloadFileInit{transfer_id, a.target_id, a.remote_path, a.mcp_origin}),
                 kInitDownloadSecs, CallKinds{{WrpEvent::DownloadReady}, {}});
  auto init = co_await std::move(ic);
  if (!init) co_return R(std::unexpect, std::move(init.error()));
  const auto* ready = init->get<ev::DownloadReady>();
  if (!ready) co_return Unexpected{"unexpected DownloadFileInit reply: "}(*init);

  DownloadFiles files;
  R result(std::unexpect);
  std::exception_ptr aborted;  // the caller gave up
  try {
    auto body = download_body(call, transfer_id, *ready, a, progress, files);
    result = co_await std::move(body);
  } catch (...) {
    aborted = std::current_exception();
  }
  // The ending runs even for a cancelled caller: no ".part" file stays, and
  // the host hears that the transfer is over.
  co_await asio::this_coro::reset_cancellation_state();
  if (files.part_created && !files.renamed) ::unlink(files.part_path.c_str());
  auto close =
      call(WrpRpcRequest(req::DownloadFileClose{transfer_id}), kCloseSecs, CallKinds{{WrpEvent::ActionOk}, {}});
  (void)co_await std::move(close);
  if (aborted) std::rethrow_exception(aborted);
  co_return result;
}

// ---- the client's transfer methods

namespace {
CallFn bound_call(WrpZivaraClient& c) {
  return [&c](WrpRpcRequest r, std::uint64_t secs, CallKinds k) { return c.call_rpc(std::move(r), secs, k); };
}
}  // namespace

asio::awaitable<Result<UploadOutcome>> WrpZivaraClient::upload_chunked_internal(UploadArgs args,
                                                                                TransferProgress progress) {
  auto op = run_upload(bound_call(*this), std::move(args), std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::pair<std::string, bool>>> WrpZivaraClient::upload_and_push_file_as_with_origin(
    std::string target_id, std::string local_path, std::optional<std::string> dest_dir,
    std::optional<std::string> file_name, bool mcp_origin, TransferProgress progress) {
  UploadArgs a{std::move(target_id),
               std::move(local_path),
               std::move(file_name),
               std::move(dest_dir),
               std::string("file"),
               false,
               mcp_origin};
  auto op = upload_chunked_internal(std::move(a), std::move(progress));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::make_pair(std::move(r->detail), r->instant_dedup_hit);
}

asio::awaitable<Result<std::pair<std::string, bool>>> WrpZivaraClient::upload_and_push_file_as(
    std::string target_id, std::string local_path, std::optional<std::string> dest_dir,
    std::optional<std::string> file_name, TransferProgress progress) {
  auto op = upload_and_push_file_as_with_origin(std::move(target_id), std::move(local_path), std::move(dest_dir),
                                                std::move(file_name), false, std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::pair<std::string, bool>>> WrpZivaraClient::upload_and_push_file_to(
    std::string target_id, std::string local_path, std::optional<std::string> dest_dir, TransferProgress progress) {
  auto op = upload_and_push_file_as_with_origin(std::move(target_id), std::move(local_path), std::move(dest_dir),
                                                std::nullopt, false, std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<UploadOutcome>> WrpZivaraClient::upload_and_install_package(std::string target_id,
                                                                                   std::string package_path,
                                                                                   bool auto_launch,
                                                                                   TransferProgress progress) {
  UploadArgs a{
      std::move(target_id), std::move(package_path), std::nullopt, std::nullopt, std::nullopt, auto_launch, false};
  auto op = upload_chunked_internal(std::move(a), std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<DownloadOutcome>> WrpZivaraClient::download_zivara_file_unboxed(DownloadArgs args,
                                                                                       TransferProgress progress) {
  auto op = run_download(bound_call(*this), std::move(args), std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<DownloadOutcome>> WrpZivaraClient::download_zivara_file_to_dir_with_origin(
    std::string target_id, std::string remote_path, std::string local_dir, bool mcp_origin, TransferProgress progress) {
  DownloadArgs a{std::move(target_id), std::move(remote_path), std::move(local_dir), std::nullopt, mcp_origin,
                 std::nullopt};
  auto op = download_zivara_file_unboxed(std::move(a), std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<DownloadOutcome>> WrpZivaraClient::download_zivara_file_to_dir(std::string target_id,
                                                                                      std::string remote_path,
                                                                                      std::string local_dir,
                                                                                      TransferProgress progress) {
  auto op = download_zivara_file_to_dir_with_origin(std::move(target_id), std::move(remote_path), std::move(local_dir),
                                                    false, std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<Result<DownloadOutcome>> WrpZivaraClient::download_zivara_file_to_path_with_origin(
    std::string target_id, std::string remote_path, std::string local_path, bool mcp_origin,
    TransferProgress progress) {
  auto [dir, name] = split_local_target(local_path);
  DownloadArgs a{std::move(target_id), std::move(remote_path), std::move(dir), std::move(name), mcp_origin,
                 std::nullopt};
  auto op = download_zivara_file_unboxed(std::move(a), std::move(progress));
  co_return co_await std::move(op);
}

}  // namespace wevi_zivara::client
