#pragma once
// One datagram received into a caller's buffer, its failure as a value, for
// the probes that race their receives against a deadline.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace wevi_zivara::preflight {

struct ReceivedDatagram {
  std::error_code ec;
  std::size_t n = 0;  // bytes written to the buffer
};

// Receives one datagram into `buf`; `from` gets the sender.
asio::awaitable<ReceivedDatagram> receive_datagram(asio::ip::udp::socket& s, std::span<std::uint8_t> buf,
                                                   asio::ip::udp::endpoint& from);

}  // namespace wevi_zivara::preflight
