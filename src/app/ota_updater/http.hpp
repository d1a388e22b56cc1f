// The update HTTP client: libcurl easy transfers run on the calling thread
// (a blocking-pool job or a segment thread of the download), their body
// handed to the caller chunk by chunk as it arrives, so no artifact is ever
// held in memory whole.
//
// Settings: TLS from ws::tls_http_client_config (built-in roots, peers
// verified, HTTP/1.1 only), User-Agent "WeviUpdater/0.1.8", the connect
// time-out, a stall limit (below kStallBytesPerSecond for the read time-out),
// no whole-request time-out, at most 8 idle connections kept for 30 s,
// TCP_NODELAY, the environment's proxies unless built without them. Redirects
// are followed by the client itself, at most 10, each target checked with
// is_trusted_download_address: an https download never drops to plain http.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/ota_updater/download.hpp"

namespace wevi_zivara_app_lib::ota_updater {

inline constexpr std::string_view kOtaUserAgent = "WeviUpdater/0.1.8";
inline constexpr int kMaxRedirects = 10;

// The head of the response a transfer ended on (after redirects).
struct OtaResponseHead {
  long status = 0;
  std::string final_url;
  HttpHeaderList headers;
  // The first value of a header, by name in any case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The exact Content-Length, if announced.
  std::optional<std::uint64_t> content_length() const;
  // "404 Not Found": the code and its reason phrase.
  std::string status_text() const;
};

struct OtaRequest {
  std::string url;
  std::optional<std::string> range;  // "0-0" sends "Range: bytes=0-0"
  // The longest wait for the response head; none: no limit of its own.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Set by another thread: the transfer ends soon after with "aborted".
  const std::atomic<bool>* abort = nullptr;
};

// How a transfer ended. `head` is there when a response head arrived;
// `error` holds the client's text when the transfer failed on its own (not
// when a callback stopped it).
struct OtaTransferEnd {
  std::optional<OtaResponseHead> head;
  std::optional<std::string> error;
  bool stopped = false;  // a callback asked to stop
};

class OtaHttpClientCore;

class OtaHttpClient {
 public:
  // Called once the final head is in: true reads the body, false stops.
  using OnHead = std::function<bool(const OtaResponseHead&)>;
  // Called for every body chunk: false stops.
  using OnChunk = std::function<bool(std::span<const std::uint8_t>)>;

  // GET of `request`; blocks until the transfer ends.
  OtaTransferEnd get(const OtaRequest& request, const OnHead& on_head, const OnChunk& on_chunk) const;

  bool direct() const;

 private:
  friend std::expected<OtaHttpClient, std::string> build_ota_http_client(bool, const OtaDownloadSettings&);
  explicit OtaHttpClient(std::shared_ptr<OtaHttpClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<OtaHttpClientCore> core_;
};

// A new client ("初始化内置 TLS 根证书失败: {}" / "初始化 HTTP 下载客户端失败: {}"
// on failure). `no_proxy`: no proxy at all, configured or from the environment.
std::expected<OtaHttpClient, std::string> build_ota_http_client(bool no_proxy,
                                                                const OtaDownloadSettings& settings = {});

}  // namespace wevi_zivara_app_lib::ota_updater
