#pragma once
// Sockets that no started program inherits. Asio opens its sockets with
// socket(2) and accepts with accept(2), so what it makes stays open across
// exec: a WebKit web process or an xdg-open started meanwhile would keep the
// host's ports and could accept the program's connections. These make the
// socket close-on-exec in the same call that creates it (setting the flag
// afterwards leaves a moment in which another thread's spawn still inherits it).
//
//   rt::open_cloexec(socket, udp::v4(), ec);          instead of socket.open(udp::v4(), ec)
//   auto [ec, s] = co_await rt::accept_cloexec(acceptor);     instead of async_accept(kAsTuple)
//   auto ec = co_await rt::connect_cloexec(socket, to);        instead of async_connect(to, kAsTuple)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace wevi_zivara::rt {

// Opens `s` (a socket or an acceptor) for `protocol`, close-on-exec.
template <class Socket>
void open_cloexec(Socket& s, const typename Socket::protocol_type& protocol, std::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Connects `s` to `to`, opening it close-on-exec first when it is closed (given
// a closed socket, Asio's async_connect opens it inheritable).
asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint to);

// The next connection of `acceptor`, close-on-exec, its socket on `socket_executor`
// (like async_accept(executor, kAsTuple)): an error and a closed socket when the
// acceptor fails, is closed or its wait is cancelled.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor socket_executor);
// The same, the socket on the acceptor's executor.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor);

}  // namespace wevi_zivara::rt
