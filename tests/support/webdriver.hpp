// A small client of the W3C WebDriver HTTP API, for a driver listening on
// 127.0.0.1 (WebKitWebDriver): one blocking HTTP/1.1 request per call, each
// bounded by a deadline.
//
//   WebDriverSession s(port);
//   ASSERT_TRUE(s.start({{"webkitgtk:browserOptions", {{"binary", path}, {"args", {page}}}}})) << ...;
//   auto button = s.element("#go");                  the element's id, or why not
//   s.click(*button); s.text(*button); s.screenshot(); s.end();
//
// Every call gives the reply's "value", or the failure: the HTTP status with
// the driver's "error" and "message", or what went wrong on the socket.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wevi_test {

using Json = nlohmann::json;

// One request to 127.0.0.1:`port`; the response's status and body.
struct HttpReply {
  int status = 0;
  std::string body;
};

inline std::expected<HttpReply, std::string> loopback_http(std::uint16_t port, const std::string& method,
                                                           const std::string& path, const std::string& body,
                                                           std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("no socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::unexpected("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nAccept: application/json\r\n";
  if (method == "POST")
    request +=
        "Content-Type: application/json;charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("the request could not be sent"));
    }
    done += static_cast<std::size_t>(n);
  }
  // The whole response, up to the end of the connection (or its length).
  std::string raw, head;  // head: the status line and headers, lower-case
  std::size_t head_end = std::string::npos, length = std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      head = raw.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(g_ascii_tolower(c));
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
    }
    if (head_end != std::string::npos && length != std::string::npos && raw.size() >= head_end + 4 + length) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return std::unexpected(method + " " + path + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1."))
    return std::unexpected(method + " " + path + ": no HTTP response: " + raw.substr(0, 200));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos)
    return std::unexpected(method + " " + path + ": chunked responses are not read here");
  HttpReply reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.body = raw.substr(head_end + 4, length);
  return reply;
}

class WebDriverSession {
 public:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";  // a web element's id

  explicit WebDriverSession(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(60))
      : port_(port), limit_(limit) {}
  ~WebDriverSession() { (void)end(); }
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // A request of the API; "value" of the reply.
  std::expected<Json, std::string> call(const std::string& method, const std::string& path,
                                        const Json& body = nullptr) {
    const auto reply = loopback_http(port_, method, path, body.is_null() ? "" : body.dump(), limit_);
    if (!reply) return std::unexpected(reply.error());
    const Json parsed = Json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
      return std::unexpected(method + " " + path + ": HTTP " + std::to_string(reply->status) + ", " + reply->body);
    if (reply->status != 200)
      return std::unexpected(method + " " + path + ": HTTP " + std::to_string(reply->status) + " " +
                             parsed["value"].value("error", "") + ": " + parsed["value"].value("message", ""));
    return parsed["value"];
  }

  // Starts a session with these capabilities (as "alwaysMatch").
  std::expected<Json, std::string> start(const Json& capabilities) {
    auto got = call("POST", "/session", {{"capabilities", {{"alwaysMatch", capabilities}}}});
    if (!got) return got;
    if (!got->contains("sessionId")) return std::unexpected("no session id in " + got->dump());
    id_ = (*got)["sessionId"].get<std::string>();
    return got;
  }
  // Ends the session (nothing when none was started).
  std::expected<void, std::string> end() {
    if (id_.empty()) return {};
    auto got = call("DELETE", "/session/" + id_);
    id_.clear();
    if (!got) return std::unexpected(got.error());
    return {};
  }
  // A call on the session: `path` after "/session/<id>".
  std::expected<Json, std::string> on(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return call(method, "/session/" + id_ + path, body);
  }

  std::expected<std::string, std::string> url() {
    auto got = on("GET", "/url");
    if (!got) return std::unexpected(got.error());
    return got->get<std::string>();
  }
  // The first element matching the CSS selector: its id.
  std::expected<std::string, std::string> element(const std::string& css) {
    auto got = on("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!got) return std::unexpected(got.error());
    if (!got->contains(kElementKey)) return std::unexpected("no element in " + got->dump());
    return (*got)[kElementKey].get<std::string>();
  }
  std::expected<void, std::string> click(const std::string& element) {
    auto got = on("POST", "/element/" + element + "/click", Json::object());
    if (!got) return std::unexpected(got.error());
    return {};
  }
  std::expected<std::string, std::string> text(const std::string& element) {
    auto got = on("GET", "/element/" + element + "/text");
    if (!got) return std::unexpected(got.error());
    return got->get<std::string>();
  }
  // The viewport as PNG bytes.
  std::expected<std::vector<std::uint8_t>, std::string> screenshot() {
    auto got = on("GET", "/screenshot");
    if (!got) return std::unexpected(got.error());
    gsize size = 0;
    guchar* raw = g_base64_decode(got->get<std::string>().c_str(), &size);
    std::vector<std::uint8_t> png(raw, raw + size);
    g_free(raw);
    return png;
  }

 private:
  std::uint16_t port_;
  std::chrono::milliseconds limit_;
  std::string id_;
};

}  // namespace wevi_test
