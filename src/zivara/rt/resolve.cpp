#include "zivara/rt/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <charconv>
#include <cstring>

#include <asio/ip/address.hpp>

#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::rt {

IoResult<std::vector<asio::ip::tcp::endpoint>> resolve_host_port_blocking(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return io_fail(IoErrorKind::invalid_input, "invalid socket address");
  std::string host(endpoint.substr(0, colon));
  std::string_view port_text = endpoint.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    return io_fail(IoErrorKind::invalid_input, "invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc);
    return io_fail(IoErrorKind::other, "failed to lookup address information: " + text);
  }
  std::vector<asio::ip::tcp::endpoint> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (p->ai_family == AF_INET && p->ai_addrlen <= ep.capacity()) {
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
    } else if (p->ai_family == AF_INET6 && p->ai_addrlen <= ep.capacity()) {
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
    } else {
      continue;
    }
    ep.port(static_cast<unsigned short>(port));
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

namespace {

// True for "1.2.3.4:80" and "[::1]:80": getaddrinfo answers those without asking anyone.
bool names_an_address(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

asio::awaitable<IoResult<std::vector<asio::ip::tcp::endpoint>>> resolve_host_port(
    std::string endpoint, std::chrono::steady_clock::duration timeout, BlockingPool& pool) {
  if (names_an_address(endpoint)) co_return resolve_host_port_blocking(endpoint);
  // Named locals, not temporaries inside the co_await expression: g++ 12
  // mishandles lambda temporaries there.
  auto job = [endpoint = std::move(endpoint)] { return resolve_host_port_blocking(endpoint); };
  auto lookup = run_blocking(pool, std::move(job));
  auto r = co_await with_timeout(std::move(lookup), timeout);
  if (!r || !*r) co_return io_fail(IoErrorKind::timed_out, "DNS lookup timed out");
  co_return std::move(**r);
}

}  // namespace wevi_zivara::rt
