/*
 * Runs blocking GET transfers over a run-time loaded libcurl and follows redirects itself, one
 * libcurl transfer per hop. The core's get() loops over perform(), which takes an easy handle,
 * configures it, runs it and hands it back. During the run libcurl calls on_header, on_body and
 * on_progress on the calling thread, and they keep their findings in a Transfer on that thread's
 * stack. Afterwards perform() turns those flags and the libcurl code into an OtaTransferEnd or a
 * next address. Concurrent transfers share just the idle handle list, which the mutex guards.
 */
#include "app/ota_updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/ota_updater/file_util.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/net_profile/curl_lib.hpp"
#include "zivara/net_profile/curl_tls.hpp"
#include "zivara/net_profile/http_status.hpp"
#include "zivara/ws/tls.hpp"

namespace wevi_zivara_app_lib::ota_updater {

namespace {

using wevi_zivara::net_profile::CurlLib;

// Bounds the handles kept, not the transfers running: a ninth parallel transfer gets a fresh
// handle, which is closed on return if eight are already waiting.
constexpr std::size_t kMaxIdleHandles = 8;
// libcurl applies this when it looks for a connection to reuse; no timer here closes a connection
// at that age.
constexpr long kIdleConnectionSeconds = 30;
// A redirect's own body is read and dropped; more than this of it ends the transfer.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;

}  // namespace

// The view points into this head's own list, so it is valid only while the head lives unchanged.
std::optional<std::string_view> OtaResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (detail::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint64_t> OtaResponseHead::content_length() const {
  const auto v = header("Content-Length");
  if (!v) return std::nullopt;
  const std::string_view t = wevi_proto::unicode::trim_white_space(*v);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed value has to be one decimal number: "1024" gives 1024, while "12, 12" stops
  // at the comma, "-1" does not parse and a value beyond 64 bits is out of range, and these count
  // as not announced.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

std::string OtaResponseHead::status_text() const { return wevi_zivara::net_profile::describe_status(status); }

// Shared by the copies of a client through a shared_ptr. The settings, proxy choice and TLS
// configuration stay fixed after construction, so transfers read them without a lock.
class OtaHttpClientCore {
 public:
  OtaHttpClientCore(const CurlLib* curl, std::shared_ptr<const wevi_zivara::ws::TlsClientConfig> tls, bool direct,
                    OtaDownloadSettings settings)
      : curl_(curl), tls_(std::move(tls)), direct_(direct), settings_(settings) {}
  // Closes the waiting handles only. A handle in use is not in idle_, so no transfer may still be
  // running here.
  ~OtaHttpClientCore() {
    for (CURL* e : idle_) curl_->curl_easy_cleanup(e);
  }

  bool direct() const { return direct_; }

  OtaTransferEnd get(const OtaRequest& request, const OtaHttpClient::OnHead& on_head,
                     const OtaHttpClient::OnChunk& on_chunk) {
    OtaTransferEnd end;
    std::string url = request.url;
    const auto started = std::chrono::steady_clock::now();
    for (int hop = 0;; ++hop) {
      // Each hop starts from a fresh Transfer, so flags and header fields of a redirect never
      // reach the next response.
      Transfer t;
      t.request = &request;
      t.on_head = &on_head;
      t.on_chunk = &on_chunk;
      t.url = url;
      // Counted from the start of the whole request, not of the hop: with a limit of 10 s and 4 s
      // spent on redirects, the last hop has 6 s left for its head.
      if (request.head_timeout) t.head_deadline = started + *request.head_timeout;
      const std::string redirect = perform(t, end);
      // Empty means finished, whether well or with an error; `end` already says which.
      if (redirect.empty()) return end;
      // With a limit of 10, hops 0 to 9 may each lead on; a redirect answered to hop 10, the
      // eleventh request, ends here.
      if (hop + 1 > kMaxRedirects) {
        end = {};
        end.error = fmt::format("too many redirects (more than {})", kMaxRedirects);
        return end;
      }
      // Checked before the next request is made, so a refused address is never contacted.
      if (!is_trusted_download_address(redirect, settings_.allow_loopback_http)) {
        end = {};
        end.error = "redirect to an untrusted address refused";
        return end;
      }
      url = redirect;
    }
  }

 private:
  // State of one hop, reached by the callbacks through their user pointer. It borrows the request
  // and the caller's callbacks, and must stay in place until curl_easy_perform returns.
  struct Transfer {
    const OtaRequest* request = nullptr;
    const OtaHttpClient::OnHead* on_head = nullptr;
    const OtaHttpClient::OnChunk* on_chunk = nullptr;
    std::string url;
    std::optional<std::chrono::steady_clock::time_point> head_deadline;
    OtaResponseHead head;
    bool in_head = false;
    bool head_done = false;  // the final head was handed over
    bool redirecting = false;
    bool stopped = false;
    bool head_timed_out = false;
    bool aborted = false;
    std::size_t redirect_body = 0;
    char detail[CURL_ERROR_SIZE] = "";
  };

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        // The handle returned last goes out first, as its connection is the likeliest to be still
        // open. Once out of the list it belongs to this thread alone.
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_->curl_easy_init();
  }

  // Takes over the handle in either case: it is kept or closed, and the caller must not touch it
  // again.
  void give_back(CURL* e, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(e);
        return;
      }
    }
    curl_->curl_easy_cleanup(e);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line begins a new head and drops what an earlier one collected, so fields of an
    // interim 1xx response do not mix with the final ones.
    if (line.starts_with("HTTP/")) {
      t->head = {};
      t->head.final_url = t->url;
      t->in_head = true;
      const auto sp = line.find(' ');
      if (sp != line.npos) {
        std::string_view rest = line.substr(sp + 1);
        long code = 0;
        // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives 404.
        // Without a number there the status stays 0.
        const auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
        if (ec == std::errc()) t->head.status = code;
      }
      return n;
    }
    // Lines after the blank one, such as the trailers of a chunked body, are not part of the head.
    if (!t->in_head) return n;
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != line.npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      return n;
    }
    // The blank line: this head is complete.
    t->in_head = false;
    const long s = t->head.status;
    // An interim response such as 100 is not handed over; the next status line starts the real
    // head.
    if (s >= 100 && s < 200) return n;
    // A 3xx without Location, such as a usual 304, is no redirect and goes to the caller as a
    // final head.
    if (s >= 300 && s < 400 && t->head.header("Location")) {
      t->redirecting = true;  // read on to the end; the redirect address comes from libcurl
      return n;
    }
    t->head_done = true;
    // Returning 0 for a line that is not empty makes libcurl fail the transfer; `stopped` lets
    // perform() tell this from a real failure.
    if (!(*t->on_head)(t->head)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A redirect's body never reaches the caller. Up to the limit it is read to its end, so that
    // the transfer succeeds and its connection can serve again.
    if (t->redirecting) {
      t->redirect_body += n;
      return t->redirect_body > kMaxRedirectBody ? 0 : n;
    }
    if (!t->head_done) return 0;  // a body without a head (HTTP/0.9): refused
    // Zero bytes taken out of zero is success for libcurl, so this ends nothing and only spares
    // the caller an empty chunk.
    if (n == 0) return 0;
    if (!(*t->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
      t->stopped = true;
      return 0;
    }
    return n;
  }

  // libcurl calls this regularly, also while no data arrives, which is how an abort or a late head
  // is noticed on a silent connection. A nonzero result ends the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->abort && t->request->abort->load(std::memory_order_relaxed)) {
      t->aborted = true;
      return 1;
    }
    // Ends to matter once the final head is in: a long body is bounded by the stall limit alone.
    if (t->head_deadline && !t->head_done && std::chrono::steady_clock::now() >= *t->head_deadline) {
      t->head_timed_out = true;
      return 1;
    }
    return 0;
  }

  bool configure(CURL* c, Transfer& t, curl_slist* headers) {
    const auto& s = settings_;
    // libcurl takes whole seconds here, so the time-out is rounded up: 1500 ms gives 2. At least
    // 1, because 0 would switch the stall check off.
    const long low_speed_secs = std::max<long>(1, static_cast<long>((s.read_timeout.count() + 999) / 1000));
    const char* protocols = s.allow_loopback_http ? "http,https" : "https";
    // A reused handle keeps its old options, so each one is set again on every hop; a null range
    // clears that of an earlier request. Following is off so that get() can check each target.
    // With no accepted encoding libcurl does not decode the body, and chunks match the announced
    // length and range offsets. The first refused option ends the chain and fails the whole setup.
    bool ok =
        curl_->curl_easy_setopt(c, CURLOPT_URL, t.url.c_str()) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &wevi_zivara::net_profile::open_cloexec_socket) ==
            CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_RANGE, t.request->range ? t.request->range->c_str() : nullptr) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.detail) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count())) ==
            CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kStallBytesPerSecond)) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, low_speed_secs) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L) == CURLE_OK &&
        curl_->curl_easy_setopt(c, CURLOPT_USERAGENT, kOtaUserAgent.data()) == CURLE_OK;
    // An empty proxy string makes libcurl ignore the proxy variables of the environment, where a
    // null one would let them apply.
    if (direct_)
      ok = ok && curl_->curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
    // libcurl keeps the bare pointer; tls_ holds the configuration for as long as the core exists.
    // The cast is there because the option takes a plain void pointer.
    if (tls_)
      ok = ok &&
           curl_->curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &wevi_zivara::net_profile::apply_shared_tls) ==
               CURLE_OK &&
           curl_->curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA,
                                   const_cast<wevi_zivara::ws::TlsClientConfig*>(tls_.get())) == CURLE_OK;
    return ok;
  }

  // One hop. Fills `end`; returns the redirect address to follow, or empty.
  std::string perform(Transfer& t, OtaTransferEnd& end) {
    end = {};
    CURL* c = take();
    if (!c) {
      end.error = "the HTTP transfer could not be prepared";
      return {};
    }
    // A header name with nothing after the colon tells libcurl to leave that header out of the
    // request.
    curl_slist* headers = curl_->curl_slist_append(nullptr, "Expect:");
    if (!headers || !configure(c, t, headers)) {
      if (headers) curl_->curl_slist_free_all(headers);
      // A half-configured handle is closed rather than kept for a later transfer.
      give_back(c, false);
      end.error = "the HTTP transfer could not be prepared";
      return {};
    }
    const CURLcode code = curl_->curl_easy_perform(c);
    std::string redirect;
    // libcurl gives the target as an absolute address, a relative Location included. The text
    // belongs to the handle, so it is copied before give_back lets another thread take it.
    if (t.redirecting && code == CURLE_OK) {
      char* next = nullptr;
      if (curl_->curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) redirect = next;
    }
    // Unhook our per-transfer pointers before the handle waits for its next use.
    curl_->curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_->curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_->curl_slist_free_all(headers);
    // After a failure or a stop by the caller the handle is closed together with its connection,
    // which may have unread body on it.
    give_back(c, code == CURLE_OK);
    if (t.redirecting) {
      if (code != CURLE_OK)
        end.error = wevi_zivara::net_profile::curl_error_text(code, t.detail);
      else if (redirect.empty())
        end.error = "redirect without a usable address";
      return redirect;
    }
    // Filled even when the body failed later, so the caller can still see the status of a broken
    // transfer.
    if (t.head_done) end.head = std::move(t.head);
    end.stopped = t.stopped;
    // A stop asked for by a callback also comes back as a libcurl error, but is no failure. The
    // flags set by on_progress are read first, since libcurl's code says only that a callback
    // ended the transfer.
    if (code != CURLE_OK && !t.stopped) {
      if (t.head_timed_out)
        end.error = "timed out waiting for the response head";
      else if (t.aborted)
        end.error = "aborted";
      else if (code == CURLE_OPERATION_TIMEDOUT)
        end.error =
            fmt::format("transfer stalled (below {} bytes/s for {} ms): {}", kStallBytesPerSecond,
                        settings_.read_timeout.count(), wevi_zivara::net_profile::curl_error_text(code, t.detail));
      else
        end.error = wevi_zivara::net_profile::curl_error_text(code, t.detail);
    } else if (code == CURLE_OK && !t.head_done) {
      end.error = "no HTTP response head received";
    }
    return {};
  }

  const CurlLib* curl_;
  std::shared_ptr<const wevi_zivara::ws::TlsClientConfig> tls_;
  bool direct_;
  OtaDownloadSettings settings_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

OtaTransferEnd OtaHttpClient::get(const OtaRequest& request, const OnHead& on_head, const OnChunk& on_chunk) const {
  return core_->get(request, on_head, on_chunk);
}

bool OtaHttpClient::direct() const { return core_->direct(); }

// TLS is prepared before libcurl is looked up, so if both fail the TLS error is the one reported.
// No connection is made here.
std::expected<OtaHttpClient, std::string> build_ota_http_client(bool no_proxy, const OtaDownloadSettings& settings) {
  auto tls = wevi_zivara::ws::tls_http_client_config();
  if (!tls) return std::unexpected(fmt::format("初始化内置 TLS 根证书失败: {}", tls.error().message));
  const CurlLib* curl = CurlLib::get();
  if (!curl) return std::unexpected(fmt::format("初始化 HTTP 下载客户端失败: {}", CurlLib::load_error()));
  return OtaHttpClient(std::make_shared<OtaHttpClientCore>(curl, *tls, no_proxy, settings));
}

}  // namespace wevi_zivara_app_lib::ota_updater
