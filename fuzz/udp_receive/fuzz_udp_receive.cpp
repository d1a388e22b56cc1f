// Host datagrams into the controller's UDP receive handler: records of
// [kind, length u16 LE, bytes].
//   kind & 3 == 0: the bytes as a raw datagram
//   kind & 3 == 1: sealed with the session key as the host seals (channel 1):
//                  type = first byte, plaintext = the rest
//   kind & 3 == 2: time passes (first byte, ms, times 1 + kind >> 2), then the
//                  NACK timer's work
//   kind & 3 == 3: bit 2 the path is marked down, else the store starts a
//                  new stream
// Checks: rtt_ms stays within 1..5000; every activation of the path (and
// nothing else) sends one ping with flag 1; loss events never outnumber the
// video datagrams that opened; only the key-frame and loss bits are pending;
// a sealed datagram other than a punch always opens and marks the path active.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <asio/io_context.hpp>

#include "support/fuzz_target.hpp"
#include "support/local_client.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/udp_path.hpp"

namespace fuzz_udp_receive {

namespace cl = wevi_zivara::client;
namespace uf = wevi_zivara::udp_fast;
using asio::ip::udp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uf::Key32 fuzz_key() {
  uf::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return k;
}

// The host's socket and the controller's connected one, made once.
struct Sockets {
  asio::io_context io;
  int host_fd = -1;
  cl::BoundUdpSocket controller;
  udp::endpoint host_addr;
  Sockets() {
    host_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(host_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    check(::getsockname(host_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    host_addr = udp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
    auto s = cl::bind_connected_client_udp_socket_with_mode(io.get_executor(), host_addr, false);
    check(s.has_value());
    controller = std::move(*s);
  }
  // Pings with flag 1 among what the controller sent since the last call.
  std::size_t drain_pings(uf::WrpUdpCipher& opener) {
    std::size_t pings = 0;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      const ssize_t n = ::recv(host_fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) return pings;
      auto o = opener.open_datagram_in_place_detailed(uf::kChannelController,
                                                      std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      check(o.has_value());  // everything the controller sends is sealed here
      if (o->type == uf::kTypePing) {
        check(o->plaintext.size() == 9 && o->plaintext[8] == 1);
        ++pings;
      }
    }
  }
};

Sockets& sockets() {
  static Sockets s;
  return s;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_udp_receive)(const std::uint8_t* data, std::size_t size) {
  auto& socks = sockets();
  wevi_fuzz::LocalClient local;
  auto& client = local.client;
  auto& clock = local.clock;
  auto& packets = local.packets();
  client.rtt_ms.store(100);
  auto key = fuzz_key();
  auto ep = std::make_shared<cl::UdpFastEndpoint>(socks.io.get_executor(), socks.host_addr,
                                                  *uf::WrpUdpCipher::create(key), socks.controller, nullptr);
  client.udp_fast = ep;
  auto host = *uf::WrpUdpCipher::create(key);
  auto opener = *uf::WrpUdpCipher::create(key);
  cl::SessionTime time{&clock, clock.now()};
  cl::UdpDatagramHandler handler(*ep, time, false, client.frame_store->reset_epoch(), clock.now());
  (void)socks.drain_pings(*opener);

  std::uint64_t activations = 0, pings = 0, video = 0;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t kind = data[pos];
    const std::size_t len = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    const std::uint8_t* body = data + pos + 3;
    pos += 3 + len;
    const bool was_active = client.udp_fast_active.load();
    const auto now = clock.now();
    switch (kind & 3) {
      case 0: {
        std::vector<std::uint8_t> d(body, body + len);
        handler.handle(client, d, now, socks.controller);
        break;
      }
      case 1: {
        if (len == 0) break;
        auto d = host->seal_datagram(body[0], uf::kChannelHost, uf::ByteView(body + 1, len - 1));
        if (!d) break;
        const std::uint8_t type = body[0];
        const bool punch = type == uf::kTypeReserved && d->size() >= uf::kHeaderBytes;
        if (!punch && (type == uf::kTypeVideoData || type == uf::kTypeParity || type == uf::kTypeVideoRtx)) ++video;
        handler.handle(client, *d, now, socks.controller);
        check(punch || client.udp_fast_active.load());  // a sealed datagram always opens
        break;
      }
      case 2:
        clock.advance(std::chrono::milliseconds((len ? body[0] : 1) * (1 + (kind >> 2))));
        handler.nack_tick(client, clock.now(), socks.controller);
        break;
      default:
        if (kind & 4)
          handler.mark_path_down(client);
        else
          client.frame_store->prepare_for_resubscribe((kind & 8) != 0);
        break;
    }
    if (!was_active && client.udp_fast_active.load()) ++activations;
    pings += socks.drain_pings(*opener);
    check(pings == activations);
    const auto rtt = client.rtt_ms.load();
    check(rtt >= 1 && rtt <= cl::kUdpMaxRttMs);
    check(client.video_loss_events.load() <= video);
    check((client.pending_ack_flags.load() & ~6u) == 0);
    while (packets.try_pop()) {
    }
  }
  return 0;
}

}  // namespace fuzz_udp_receive
