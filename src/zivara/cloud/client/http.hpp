#pragma once
// The HTTP client of the cloud calls: libcurl's multi interface, driven by an
// Asio loop on one process-wide thread. A client owns its multi handle (its
// connection pool); handles are shared references to one client, so copying
// a handle never builds a new one. Any thread may send; the awaiting caller
// resumes on its own executor, and cancelling its wait (a dropped race, a
// time-out) removes the transfer from the loop.
//
// No redirect is followed, so an "Authorization" header never reaches another
// host. Every reply body is read to at most kMaxBodyBytes; a larger one ends
// the transfer with "response body too large".
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace wevi_zivara::cloud {

inline constexpr std::size_t kMaxBodyBytes = std::size_t{4} << 20;
inline constexpr std::string_view kBodyTooLarge = "response body too large";

struct HttpClientSettings {
  bool direct = false;  // no proxy at all, neither configured nor from the environment
  std::chrono::milliseconds total_timeout{8000};
  std::chrono::milliseconds connect_timeout{2600};
  std::chrono::seconds idle_timeout{6};
  long max_idle_connections = 4;
  std::string user_agent = "WeviZivara/0.1.8";
  bool tuned = true;  // false: only the TLS settings (the fallback client)
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // wiped from memory after use; never described
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent with its content type
  std::string content_type = "application/json";
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total time
  bool secret = false;                               // the URL or the body carries a secret: wiped after use
  // Carries a password: once any of it may have reached the server it is never sent again
  // (a repeat is the user's decision), even after a time-out.
  bool single_delivery = false;
};

enum class HttpErrorKind {
  build,      // the request could not be prepared
  connect,    // name resolution, TCP connect, proxy or TLS handshake
  timeout,    // connect time-out or total time
  transfer,   // anything after connecting: reset, protocol, body
  cancelled,  // the caller stopped waiting
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transfer;
  std::string message;
  // The request may have reached the server: the connection was made and sending began
  // (every transfer failure, a time-out after connecting).
  bool maybe_delivered = false;
  bool retryable() const { return kind == HttpErrorKind::connect || kind == HttpErrorKind::timeout; }
};

// A reply whose status line arrived. `body_error` is set when the body could
// not be read whole (too large, cut off, late); `body` then holds what came.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
  bool success() const { return status >= 200 && status <= 299; }
  // The body, or why it cannot be read.
  std::expected<std::string_view, std::string> text() const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClientCore;

class HttpClient {
 public:
  // Builds a client with `settings`. A client that libcurl refuses to build
  // with them falls back to one with only the TLS settings; a failure of that
  // one is fatal.
  static HttpClient make(const HttpClientSettings& settings);

  asio::awaitable<HttpResult> send(HttpRequest request) const;

  const HttpClientSettings& settings() const;
  // Two handles of the same client compare equal.
  friend bool operator==(const HttpClient& a, const HttpClient& b) { return a.core_ == b.core_; }

 private:
  explicit HttpClient(std::shared_ptr<HttpClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<HttpClientCore> core_;
};

// Rejects header values that would split the request (CR, LF, NUL).
std::expected<HttpHeader, HttpError> make_header(std::string name, std::string value, bool sensitive = false);
// "Authorization: Bearer <token>", sensitive.
std::expected<HttpHeader, HttpError> bearer_header(std::string_view token);

}  // namespace wevi_zivara::cloud
