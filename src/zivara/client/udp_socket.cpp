// The fast path's socket: which local address it is bound to, its options,
// and its replacement (re-binding) when the path stops working.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::client {
namespace {

using asio::ip::udp;

// Glibc's headers may lack it; the Linux value.
#ifdef IP_UNICAST_IF
constexpr int kIpUnicastIf = IP_UNICAST_IF;
#else
constexpr int kIpUnicastIf = 50;
#endif

struct LocalCandidate {
  ws::BindChoice choice;
  bool physical = false;
};

// Creates, binds (to the candidate, else the unspecified address),
// connects and registers one socket; none on any failure (nothing left open).
std::optional<BoundUdpSocket> open_bound_socket(asio::any_io_executor ex, const udp::endpoint& peer,
                                                const LocalCandidate* cand) {
  const int family = peer.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  auto fail = [fd]() -> std::optional<BoundUdpSocket> {
    ::close(fd);
    return std::nullopt;
  };
  const int buf = kUdpSocketBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // A run of datagrams of one size that the host sent in one segmented send is read at once
  // (the receive task cuts it again), not each through the network stack; a kernel without it
  // gives them one by one.
  const int joined = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &joined, sizeof joined);
  udp::endpoint local(family == AF_INET6 ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0));
  if (cand) {
    // The interface index travels in network byte order; 0 lifts the pin.
    const std::uint32_t index = htonl(cand->choice.if_index.value_or(0));
    if (::setsockopt(fd, IPPROTO_IP, kIpUnicastIf, &index, sizeof index) != 0) return fail();
    local = udp::endpoint(asio::ip::address_v4(cand->choice.addr), 0);
  }
  if (::bind(fd, static_cast<const sockaddr*>(local.data()), static_cast<socklen_t>(local.size())) != 0) return fail();
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  int rc;
  do {
    rc = ::connect(fd, static_cast<const sockaddr*>(peer.data()), static_cast<socklen_t>(peer.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail();
  auto s = std::make_shared<udp::socket>(ex);
  std::error_code ec;
  s->assign(family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) return fail();
  return BoundUdpSocket{std::move(s), cand && cand->physical};
}

}  // namespace

bool send_udp_now(const BoundUdpSocket& s, std::span<const std::uint8_t> datagram) {
  if (!s.socket) return false;
  const ssize_t n = ::send(s.socket->native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(datagram.size());
}

std::optional<BoundUdpSocket> bind_connected_client_udp_socket_with_mode(asio::any_io_executor ex,
                                                                         const udp::endpoint& peer,
                                                                         bool prefer_physical_nic) {
  if (peer.address().is_v4()) {
    const auto v4 = peer.address().to_v4();
    const ws::Ipv4Bytes target = v4.to_bytes();
    if (prefer_physical_nic) {
      std::optional<ws::BindChoice> physical = ifaces::find_local_physical_lan_bind_v4(target);
      // Towards a public peer only: the egress a TUN would otherwise capture.
      if (!physical && ws::is_public_unicast_ipv4(target))
        physical = ifaces::find_primary_physical_egress_v4_if_tun_active();
      if (physical) {
        const LocalCandidate cand{*physical, true};
        if (auto s = open_bound_socket(ex, peer, &cand)) return s;
      }
    }
    if (auto virt = ifaces::find_local_virtual_nic_bind_v4(target)) {
      const LocalCandidate cand{*virt, false};
      if (auto s = open_bound_socket(ex, peer, &cand)) return s;
    }
  }
  return open_bound_socket(ex, peer, nullptr);
}

UdpFastEndpoint::UdpFastEndpoint(asio::any_io_executor ex, udp::endpoint peer,
                                 std::shared_ptr<udp_fast::WrpUdpCipher> c, BoundUdpSocket first,
                                 std::shared_ptr<ws::RelayByteMeter> meter)
    : executor(std::move(ex)),
      host_udp_addr(std::move(peer)),
      cipher(std::move(c)),
      socket("udp fast socket", std::make_shared<const BoundUdpSocket>(std::move(first))),
      relay_meter(std::move(meter)),
      generation_tx_([] {
        // A new watch at 0 whose first receiver is dropped at once.
        auto [tx, rx] = rt::make_watch<std::uint64_t>(0);
        return std::move(tx);
      }()) {}

std::optional<SharedUdpSocket> UdpFastEndpoint::current() const {
  auto s = socket.read([](const SharedUdpSocket& p) { return p; });
  if (!s) return std::nullopt;
  return *s;
}

bool UdpFastEndpoint::swap_socket(BoundUdpSocket next) {
  auto shared = std::make_shared<const BoundUdpSocket>(std::move(next));
  // The old handle leaves the lock in `old` and closes outside it, once its
  // last user lets go.
  SharedUdpSocket old;
  if (!socket.with([&](SharedUdpSocket& p) { old = std::exchange(p, std::move(shared)); })) return false;
  old.reset();
  bump_generation();
  return true;
}

void UdpFastEndpoint::bump_generation() {
  std::lock_guard lock(generation_mutex_);
  generation_tx_.send(++generation_);
}

void UdpFastEndpoint::count_sent(std::size_t n) const {
  if (relay_meter) relay_meter->bytes_out.fetch_add(n, std::memory_order_relaxed);
}

bool UdpFastEndpoint::seal_and_send(const BoundUdpSocket& s, std::uint8_t type,
                                    std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kUdpReceiveBuffer> out;
  if (plaintext.size() + udp_fast::kSealOverhead > out.size()) return false;
  auto n = cipher->seal_into(type, udp_fast::kChannelController, plaintext, out);
  if (!n || !send_udp_now(s, std::span<const std::uint8_t>(out.data(), *n))) return false;
  count_sent(*n);
  return true;
}

std::optional<StreamUdpPath> share_stream_udp_path(asio::any_io_executor ex,
                                                   udp_stream::SharedClientUdpTransport& transport,
                                                   std::shared_ptr<udp_fast::WrpUdpCipher> cipher,
                                                   std::shared_ptr<ws::RelayByteMeter> meter) {
  auto rx = transport.take_fast_rx();
  if (!rx || !transport.socket()) return std::nullopt;
  auto ep = std::make_shared<UdpFastEndpoint>(std::move(ex), transport.peer(), std::move(cipher),
                                              BoundUdpSocket{transport.socket(), false}, std::move(meter));
  return StreamUdpPath{std::move(ep), std::move(*rx)};
}

bool WrpZivaraClient::rebind_udp_fast_path_with_mode(bool prefer_physical_nic) {
  if (!connected_->load() || !udp_fast) return false;
  if (wevi_proto::unicode::trim_white_space(identity.endpoint_url).starts_with("udp://")) {
    // The reliable stream's socket carries the path: start over on it.
    udp_fast->bump_generation();
    return true;
  }
  preflight::invalidate_udp_preflight_cache();
  if (!preflight::execute_udp_preflight().allows_peer(udp_fast->host_udp_addr.address())) return false;
  auto fresh =
      bind_connected_client_udp_socket_with_mode(udp_fast->executor, udp_fast->host_udp_addr, prefer_physical_nic);
  if (!fresh) return false;
  return udp_fast->swap_socket(std::move(*fresh));
}

}  // namespace wevi_zivara::client
