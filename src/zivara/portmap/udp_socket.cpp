#include "zivara/portmap/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wevi_zivara::portmap {

namespace {

sockaddr_in to_sockaddr(const Endpoint4& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  std::memcpy(&sa.sin_addr, ep.ip.data(), 4);
  return sa;
}

}  // namespace

void set_socket_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::optional<UdpSocket> UdpSocket::bind(const Ipv4& local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  UdpSocket s(fd);
  auto sa = to_sockaddr(Endpoint4{local, 0});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  return s;
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::set_send_timeout(std::chrono::milliseconds t) { set_socket_timeout(fd_, SO_SNDTIMEO, t); }
void UdpSocket::set_receive_timeout(std::chrono::milliseconds t) { set_socket_timeout(fd_, SO_RCVTIMEO, t); }

void UdpSocket::send_to(std::span<const std::uint8_t> bytes, const Endpoint4& to) {
  auto sa = to_sockaddr(to);
  (void)::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::optional<UdpSocket::Datagram> UdpSocket::receive(std::size_t max) {
  Datagram d;
  d.bytes.resize(max);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, d.bytes.data(), max, 0, reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  if (from.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(from);
    Endpoint4 ep;
    std::memcpy(ep.ip.data(), &sa.sin_addr, 4);
    ep.port = ntohs(sa.sin_port);
    d.from = ep;
  }
  return d;
}

Endpoint4 UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  Endpoint4 ep;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    std::memcpy(ep.ip.data(), &sa.sin_addr, 4);
    ep.port = ntohs(sa.sin_port);
  }
  return ep;
}

}  // namespace wevi_zivara::portmap
