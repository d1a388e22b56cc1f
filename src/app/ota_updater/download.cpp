#include "app/ota_updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/ota_updater/file_util.hpp"
#include "app/ota_updater/http.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara_app_lib::ota_updater {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wevi_zivara::vault::system_error_text;

namespace {

constexpr std::uint64_t kProgressIntervalMs = 80;
constexpr int kSegments = 4;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// bytes * 1000 / ms, the product saturating; ms at least 1.
std::uint64_t speed_of(std::uint64_t bytes, std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = bytes > kMax / 1000 ? kMax : bytes * 1000;
  return product / std::max<std::uint64_t>(ms, 1);
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void report(const SharedOtaProgress& progress, std::uint64_t done, std::uint64_t total, std::uint64_t speed) {
  if (progress && *progress) (*progress)(done, total, speed);
}

using detail::remove_quietly;
using detail::write_all;

std::vector<std::uint8_t> fresh_buffer() {
  std::vector<std::uint8_t> b;
  b.reserve(kWriteBufferCapacity);
  return b;
}

// One response streamed into the temporary file while it is hashed
// (`stream_ota_single_response_to_file`): begin at the head, a chunk at a
// time, finish at the end of the body.
class SingleStream {
 public:
  SingleStream(const fs::path& tmp, std::string_view expected, std::uint64_t max_bytes, SharedOtaProgress progress)
      : tmp_(tmp), expected_(expected), max_bytes_(max_bytes), progress_(std::move(progress)) {}
  SingleStream(const SingleStream&) = delete;
  SingleStream& operator=(const SingleStream&) = delete;

  bool began() const { return began_; }
  const std::optional<std::string>& error() const { return error_; }

  bool begin(const OtaResponseHead& head) {
    began_ = true;
    length_ = head.content_length().value_or(0);
    if (length_ > max_bytes_) return fail(std::string(kTooLarge));
    fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_) return fail(fmt::format("创建临时更新包失败: {}", system_error_text(errno)));
    report(progress_, 0, length_, 0);
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      return fail(std::string("写入更新包失败: SHA-256 unavailable"));
    buffer_ = fresh_buffer();
    start_ = Clock::now();
    return true;
  }

  bool chunk(std::span<const std::uint8_t> data) {
    if (data.empty()) return true;
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    counter_ = sat_add(counter_, data.size());
    if (counter_ > max_bytes_) return fail(std::string(kTooLarge));
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    const std::uint64_t ms = ms_since(start_);
    if (ms >= last_progress_ms_ + kProgressIntervalMs) {
      last_progress_ms_ = ms;
      report(progress_, counter_, std::max(length_, counter_), speed_of(counter_, ms));
    }
    if (buffer_.size() >= kWriteFlushBytes) {
      if (auto w = write_all(fd_.get(), buffer_); !w) return fail(fmt::format("写入更新包失败: {}", w.error()));
      buffer_ = fresh_buffer();
    }
    return true;
  }

  std::expected<void, std::string> finish() {
    if (error_) return std::unexpected(*error_);
    if (auto w = write_all(fd_.get(), buffer_); !w)
      return std::unexpected(fmt::format("刷新更新包缓存失败: {}", w.error()));
    buffer_.clear();
    if (::close(fd_.release()) != 0 && errno != EINTR)
      return std::unexpected(fmt::format("刷新更新包缓存失败: {}", system_error_text(errno)));
    if (counter_ < kMinArtifactBytes) return std::unexpected(std::string(kTooSmall));
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
    const std::string actual = hex_lower_32(digest);
    if (actual != expected_)
      return std::unexpected(fmt::format("更新包 SHA-256 完整性校验未通过 (期望 {}, 实际 {})", expected_, actual));
    report(progress_, counter_, counter_, speed_of(counter_, ms_since(start_)));
    return {};
  }

 private:
  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  const fs::path& tmp_;
  std::string expected_;
  std::uint64_t max_bytes_;
  SharedOtaProgress progress_;
  bool began_ = false;
  std::optional<std::string> error_;
  wevi_zivara::rt::UniqueFd fd_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::vector<std::uint8_t> buffer_;
  std::uint64_t counter_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t last_progress_ms_ = 0;
  Clock::time_point start_{};
};

// The callbacks that feed a 2xx response into a single stream.
OtaTransferEnd stream_into(const OtaHttpClient& client, const OtaRequest& request, SingleStream& stream, long& status) {
  return client.get(
      request,
      [&](const OtaResponseHead& head) {
        status = head.status;
        if (head.status < 200 || head.status > 299) return false;
        return stream.begin(head);
      },
      [&](std::span<const std::uint8_t> data) { return stream.chunk(data); });
}

// The end of a single stream whose response was 2xx.
std::expected<void, std::string> end_of_stream(SingleStream& stream, const OtaTransferEnd& end) {
  if (stream.error()) return std::unexpected(*stream.error());
  if (end.error) return std::unexpected(fmt::format("流式读取更新包中断: {}", *end.error));
  return stream.finish();
}

struct ParallelShared {
  std::uint64_t total = 0;
  std::string url;
  int fd = -1;
  SharedOtaProgress progress;
  Clock::time_point start{};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> last_progress_ms{0};
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::optional<std::string> first_error;

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (!first_error) first_error = std::move(text);
    abort = true;
  }
};

// One range of the parallel download; its error text, if any.
std::optional<std::string> run_segment(const OtaHttpClient& client, ParallelShared& s, int index, std::uint64_t start,
                                       std::uint64_t end_inclusive) {
  const std::uint64_t expected = end_inclusive - start + 1;
  OtaRequest request;
  request.url = s.url;
  request.range = fmt::format("{}-{}", start, end_inclusive);
  request.abort = &s.abort;
  std::optional<std::string> error;
  std::vector<std::uint8_t> buffer = fresh_buffer();
  std::uint64_t offset = start;
  std::uint64_t received = 0;
  const auto flush = [&]() -> bool {
    if (auto w = write_slice_at_offset(s.fd, offset, buffer); !w) {
      error = w.error();
      return false;
    }
    offset += buffer.size();
    buffer = fresh_buffer();
    return true;
  };
  const OtaTransferEnd end = client.get(
      request,
      [&](const OtaResponseHead& head) {
        if (head.status == 206) return true;
        error = fmt::format("并发分片 #{} 未返回 206 Partial Content (实际 {})", index, head.status_text());
        return false;
      },
      [&](std::span<const std::uint8_t> data) {
        received = sat_add(received, data.size());
        if (received > expected) {
          error = fmt::format("并发分片 #{} 超出预期字节边界", index);
          return false;
        }
        buffer.insert(buffer.end(), data.begin(), data.end());
        const std::uint64_t sum = s.downloaded.fetch_add(data.size()) + data.size();
        const std::uint64_t now = ms_since(s.start);
        std::uint64_t last = s.last_progress_ms.load();
        if (now >= last + kProgressIntervalMs && s.last_progress_ms.compare_exchange_strong(last, now))
          report(s.progress, std::min(s.total, sum), s.total, speed_of(sum, now));
        return buffer.size() < kWriteFlushBytes || flush();
      });
  if (error) return error;
  if (end.error) {
    if (!end.head) return fmt::format("并发分片 #{} 请求失败: {}", index, *end.error);
    return fmt::format("读取并发分片 #{} 数据失败: {}", index, *end.error);
  }
  if (!buffer.empty() && !flush()) return error;
  if (received != expected) return fmt::format("并发分片 #{} 字节不完整 ({}/{})", index, received, expected);
  return std::nullopt;
}

}  // namespace

// The four-range download into a file of `total` bytes set up first.
std::expected<void, std::string> download_ota_parallel_ranges(const OtaHttpClient& client, const std::string& url,
                                                              const fs::path& tmp, std::uint64_t total,
                                                              const SharedOtaProgress& progress) {
  wevi_zivara::rt::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(fmt::format("创建临时更新包失败: {}", system_error_text(errno)));
  if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0)
    return std::unexpected(fmt::format("预分配更新包空间失败: {}", system_error_text(errno)));
  report(progress, 0, total, 0);
  ParallelShared s;
  s.total = total;
  s.url = url;
  s.fd = fd.get();
  s.progress = progress;
  s.start = Clock::now();
  const std::uint64_t part = total / kSegments + (total % kSegments != 0);
  std::vector<std::thread> segments;
  for (int i = 0; i < kSegments; ++i) {
    const std::uint64_t start = static_cast<std::uint64_t>(i) * part;
    if (start >= total) break;
    const std::uint64_t end = std::min(total, (static_cast<std::uint64_t>(i) + 1) * part) - 1;
    try {
      segments.emplace_back([&client, &s, i, start, end] {
        if (auto e = run_segment(client, s, i, start, end)) s.fail(std::move(*e));
      });
    } catch (const std::system_error& e) {
      s.fail(fmt::format("并发下载工作协程异常: {}", e.what()));
      break;
    }
  }
  for (auto& t : segments) t.join();
  if (s.first_error) return std::unexpected(*s.first_error);
  (void)::fdatasync(fd.get());
  report(progress, total, total, speed_of(total, ms_since(s.start)));
  return {};
}

namespace {

std::expected<fs::path, std::string> install(const fs::path& tmp, const fs::path& destination) {
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec) fs::remove_all(destination, ec);
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    remove_quietly(tmp);
    return std::unexpected(fmt::format("保存更新包失败: {}", system_error_text(err)));
  }
  return destination;
}

bool reusable(const fs::path& destination, const std::string& expected) {
  std::error_code ec;
  if (!fs::is_regular_file(destination, ec)) return false;
  const auto hashed = compute_file_sha256_streaming(destination);
  return hashed && hashed->second >= kMinArtifactBytes && hashed->first == expected;
}

}  // namespace

std::expected<fs::path, std::string> download_verified_ota_artifact_blocking(
    std::string_view url_in, std::string_view expected_in, const fs::path& destination, std::uint64_t max_bytes,
    const SharedOtaProgress& progress, const OtaDownloadSettings& settings) {
  const std::string url(wevi_proto::unicode::trim_white_space(url_in));
  if (!is_trusted_download_address(url, settings.allow_loopback_http))
    return std::unexpected(std::string(kUntrustedAddress));
  std::string expected(wevi_proto::unicode::trim_white_space(expected_in));
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!wevi_zivara::vault_stores::is_hex64(expected)) return std::unexpected(std::string(kBadDigest));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("无法创建更新缓存目录: {}", system_error_text(ec.value())));
  }
  if (reusable(destination, expected)) {
    std::error_code ec;
    const auto size = fs::file_size(destination, ec);
    report(progress, size, size, 0);
    return destination;
  }
  const fs::path tmp = ota_temporary_path(destination, wevi_zivara::vault::random_uuid_hex());
  report(progress, 0, 0, 0);

  auto client_a = build_ota_http_client(false, settings);
  if (!client_a) return std::unexpected(client_a.error());
  std::optional<OtaHttpClient> chosen = *client_a;

  // The probe, whose 200 answer is the download itself.
  SingleStream probe_stream(tmp, expected, max_bytes, progress);
  const auto probe = [&](const OtaHttpClient& client, std::chrono::milliseconds limit) {
    OtaRequest request;
    request.url = url;
    request.range = "0-0";
    request.head_timeout = limit;
    return client.get(
        request, [&](const OtaResponseHead& head) { return head.status == 200 && probe_stream.begin(head); },
        [&](std::span<const std::uint8_t> data) { return probe_stream.chunk(data); });
  };
  OtaTransferEnd answer = probe(*client_a, settings.probe_timeout);
  if (!answer.head) {
    auto client_b = build_ota_http_client(true, settings);
    if (!client_b) return std::unexpected(client_b.error());
    chosen = *client_b;
    answer = probe(*client_b, settings.direct_probe_timeout);
  }
  const std::string final_url = answer.head ? answer.head->final_url : url;

  if (answer.head) {
    const OtaResponseHead& head = *answer.head;
    const long status = head.status;
    if (status == 401 || status == 403 || status == 404)
      return std::unexpected(fmt::format("下载更新包返回 HTTP {}", head.status_text()));
    if (status == 200) {
      auto done = end_of_stream(probe_stream, answer);
      if (!done) {
        remove_quietly(tmp);
        return std::unexpected(done.error());
      }
      return install(tmp, destination);
    }
    if (status == 206 && response_supports_byte_ranges(head.headers)) {
      const auto range = head.header("Content-Range");
      const bool visible = range && detail::visible_ascii(*range);
      const auto total = visible ? parse_content_range_total_len(*range) : std::nullopt;
      if (total && *total >= kParallelThresholdBytes && *total <= max_bytes) {
        if (download_ota_parallel_ranges(*chosen, final_url, tmp, *total, progress)) {
          auto hashed = compute_file_sha256_streaming(tmp);
          if (!hashed) return std::unexpected(hashed.error());  // left for the sweep
          if (hashed->second >= kMinArtifactBytes && hashed->first == expected) return install(tmp, destination);
        }
        remove_quietly(tmp);
      }
    }
  }

  // The full request, then once more directly at the address as given.
  SingleStream stream(tmp, expected, max_bytes, progress);
  OtaRequest full;
  full.url = final_url;
  long status = 0;
  OtaTransferEnd end = stream_into(*chosen, full, stream, status);
  if (!stream.began()) {
    auto client_c = build_ota_http_client(true, settings);
    if (!client_c) return std::unexpected(client_c.error());
    full.url = url;
    status = 0;
    end = stream_into(*client_c, full, stream, status);
    if (!end.head) return std::unexpected(fmt::format("下载更新包失败: {}", end.error.value_or("no response")));
    if (!stream.began()) return std::unexpected(fmt::format("下载更新包返回 HTTP {}", end.head->status_text()));
  }
  auto done = end_of_stream(stream, end);
  if (!done) {
    remove_quietly(tmp);
    return std::unexpected(done.error());
  }
  return install(tmp, destination);
}

asio::awaitable<std::expected<fs::path, std::string>> download_verified_ota_artifact_unboxed(
    std::string url, std::string expected_sha256_hex, fs::path destination, std::uint64_t max_bytes,
    SharedOtaProgress progress, OtaDownloadSettings settings) {
  auto job = wevi_zivara::rt::run_blocking_job(
      wevi_zivara::rt::default_blocking_pool(),
      [url = std::move(url), expected = std::move(expected_sha256_hex), destination = std::move(destination), max_bytes,
       progress = std::move(progress), settings] {
        return download_verified_ota_artifact_blocking(url, expected, destination, max_bytes, progress, settings);
      });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

asio::awaitable<std::expected<fs::path, std::string>> download_verified_ota_artifact_with_progress(
    std::string url, std::string expected_sha256_hex, fs::path destination, std::uint64_t max_bytes,
    OtaProgressFn progress, OtaDownloadSettings settings) {
  auto shared = std::make_shared<const OtaProgressFn>(std::move(progress));
  auto run = download_verified_ota_artifact_unboxed(std::move(url), std::move(expected_sha256_hex),
                                                    std::move(destination), max_bytes, std::move(shared), settings);
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<fs::path, std::string>> download_ota_artifact(
    wevi_proto::cloud::SignedClientOtaArtifact artifact, fs::path destination, OtaProgressFn progress,
    OtaDownloadSettings settings) {
  auto run = download_verified_ota_artifact_with_progress(std::move(artifact.download_url),
                                                          std::move(artifact.sha256_hex), std::move(destination),
                                                          artifact.file_size_bytes, std::move(progress), settings);
  co_return co_await std::move(run);
}

}  // namespace wevi_zivara_app_lib::ota_updater
