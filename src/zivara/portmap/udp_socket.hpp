#pragma once
// A blocking IPv4 UDP socket with socket-level time-outs, for the short
// request-answer exchanges with a router. Owns its descriptor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zivara/portmap/addr.hpp"

namespace wevi_zivara::portmap {

// Sets SO_SNDTIMEO or SO_RCVTIMEO (`option`) of a socket; failures are ignored.
void set_socket_timeout(int fd, int option, std::chrono::milliseconds t);

class UdpSocket {
 public:
  // Bound to `local` with port 0 (the system picks one); none when the
  // socket cannot be made or bound.
  static std::optional<UdpSocket> bind(const Ipv4& local);

  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // SO_SNDTIMEO / SO_RCVTIMEO; failures are ignored.
  void set_send_timeout(std::chrono::milliseconds t);
  void set_receive_timeout(std::chrono::milliseconds t);

  // Errors are ignored: the receive that follows decides.
  void send_to(std::span<const std::uint8_t> bytes, const Endpoint4& to);

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::optional<Endpoint4> from;  // none for a non-IPv4 source
  };
  // One receive of at most `max` bytes; none on an error or the time-out.
  std::optional<Datagram> receive(std::size_t max);

  Endpoint4 local_endpoint() const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace wevi_zivara::portmap
