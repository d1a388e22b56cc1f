#include "zivara/rt/cloexec_socket.hpp"

#include <asio/use_awaitable.hpp>

#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::rt {

asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint to) {
  std::error_code ec;
  if (!s.is_open()) open_cloexec(s, to.protocol(), ec);
  if (ec) co_return ec;
  auto [connect_ec] = co_await s.async_connect(to, kAsTuple);
  co_return connect_ec;
}

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor socket_executor) {
  using tcp = asio::ip::tcp;
  auto failed = [&](std::error_code ec) { return std::tuple{ec, tcp::socket(socket_executor)}; };
  std::error_code ec;
  // accept4 must not block the runtime's thread when another accept took the
  // connection that woke this one.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  const tcp protocol = ec ? tcp::v4() : acceptor.local_endpoint(ec).protocol();
  if (ec) co_return failed(ec);
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(socket_executor);
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        co_return failed(ec);
      }
      co_return std::tuple{ec, std::move(socket)};
    }
    const int err = errno;
    // A peer that reset before it was taken is skipped, as Asio's accept does.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return failed(std::error_code(err, std::system_category()));
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAsTuple);
    if (wait_ec) co_return failed(wait_ec);
  }
}

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor) {
  return accept_cloexec(acceptor, acceptor.get_executor());
}

}  // namespace wevi_zivara::rt
