#include "zivara/discovery/lan_io.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/discovery/lan_wire.hpp"
#include "zivara/rt/cloexec_socket.hpp"

namespace wevi_zivara::discovery {

using asio::ip::udp;

std::optional<udp::socket> bind_probe_socket(asio::any_io_executor ex) {
  udp::socket s(ex);
  std::error_code ec;
  rt::open_cloexec(s, udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  s.set_option(asio::socket_base::broadcast(true), ec);
  return s;
}

asio::awaitable<void> send_probe(udp::socket& s, udp::endpoint to) {
  co_await s.async_send_to(asio::buffer(kLanProbe.data(), kLanProbe.size()), to,
                           asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<Datagram> receive_datagram(udp::socket& s, std::span<std::uint8_t> buf, udp::endpoint& from) {
  auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                               asio::experimental::as_tuple(asio::use_awaitable));
  co_return Datagram{ec, n};
}

}  // namespace wevi_zivara::discovery
