#pragma once
// Socket steps shared by the scan and the single-host probe.
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace wevi_zivara::discovery {

inline constexpr std::size_t kBeaconBuffer = 2048;

// An IPv4 socket on 0.0.0.0:0 with broadcast enabled (that option's failure
// ignored); none when it cannot be bound.
std::optional<asio::ip::udp::socket> bind_probe_socket(asio::any_io_executor ex);

// Sends the probe; errors are ignored.
asio::awaitable<void> send_probe(asio::ip::udp::socket& s, asio::ip::udp::endpoint to);

struct Datagram {
  std::error_code ec;
  std::size_t n = 0;
};
asio::awaitable<Datagram> receive_datagram(asio::ip::udp::socket& s, std::span<std::uint8_t> buf,
                                           asio::ip::udp::endpoint& from);

}  // namespace wevi_zivara::discovery
