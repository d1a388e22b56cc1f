#include "zivara/portmap/lan_http.hpp"

#include "zivara/rt/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/portmap/udp_socket.hpp"
#include "zivara/ws/addr/endpoint.hpp"

namespace wevi_zivara::portmap {

namespace {

using Fd = rt::UniqueFd;

bool connect_within(int fd, const Endpoint4& to, std::chrono::milliseconds limit) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  std::memcpy(&sa.sin_addr, to.ip.data(), 4);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string build_http_request(std::string_view host, std::string_view method, std::string_view path,
                               const HttpHeaders& headers, std::string_view body) {
  auto out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Length: {}\r\n", method, path,
                         host, body.size());
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  out += body;
  return out;
}

std::optional<HttpAnswer> parse_http_answer(std::string_view raw) {
  auto text = wevi_proto::unicode::from_utf8_lossy(raw);
  std::string_view t = text;
  std::size_t head_end, body_at;
  if (auto crlf = t.find("\r\n\r\n"); crlf != std::string_view::npos) {
    head_end = crlf;
    body_at = crlf + 4;
  } else if (auto lf = t.find("\n\n"); lf != std::string_view::npos) {
    head_end = lf;
    body_at = lf + 2;
  } else {
    return std::nullopt;
  }
  auto head = t.substr(0, head_end);
  auto status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  auto tokens = ws::split_unicode_whitespace(status_line);
  if (tokens.size() < 2) return std::nullopt;
  auto code = tokens[1];
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  std::uint16_t status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (code.empty() || ec != std::errc{} || end != code.data() + code.size()) return std::nullopt;
  return HttpAnswer{status, std::string(t.substr(body_at))};
}

std::string read_http_answer(int fd, const rt::Clock& clock, rt::MonoTime deadline) {
  std::string raw;
  char chunk[kHttpReadChunk];
  while (raw.size() < kHttpAnswerCap && clock.now() < deadline) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;  // end of stream, an error or the read time-out
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  return raw;
}

std::optional<HttpAnswer> tiny_lan_http_request(const Endpoint4& address, std::string_view host,
                                                std::string_view method, std::string_view path,
                                                const HttpHeaders& headers, std::string_view body,
                                                const rt::Clock& clock, const HttpLimits& limits) {
  if (!is_private_lan_v4(address.ip)) return std::nullopt;
  auto deadline = clock.now() + limits.exchange;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || !connect_within(fd.get(), address, limits.connect)) return std::nullopt;
  set_socket_timeout(fd.get(), SO_RCVTIMEO, limits.read);
  set_socket_timeout(fd.get(), SO_SNDTIMEO, limits.write);
  if (!write_all(fd.get(), build_http_request(host, method, path, headers, body))) return std::nullopt;
  return parse_http_answer(read_http_answer(fd.get(), clock, deadline));
}

}  // namespace wevi_zivara::portmap
