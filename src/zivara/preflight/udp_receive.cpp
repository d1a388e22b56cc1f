#include "zivara/preflight/udp_receive.hpp"

#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::preflight {

asio::awaitable<ReceivedDatagram> receive_datagram(asio::ip::udp::socket& s, std::span<std::uint8_t> buf,
                                                   asio::ip::udp::endpoint& from) {
  auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf.data(), buf.size()), from, rt::kAsTuple);
  co_return ReceivedDatagram{ec, n};
}

}  // namespace wevi_zivara::preflight
