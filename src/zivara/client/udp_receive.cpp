// The fast path's receive side: the per-datagram handler and the task
// around it (socket or fast channel waits, the NACK timer, silence and
// re-binding).
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/rt/race.hpp"

namespace wevi_zivara::client {
namespace {

using namespace wevi_zivara::rt::race_operators;
namespace uf = udp_fast;

std::uint64_t ms_since_start(const SessionTime& time, rt::MonoTime now) {
  if (now < time.start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - time.start).count());
}

bool is_punch(std::span<const std::uint8_t> d) {
  return d.size() >= uf::kHeaderBytes && d[0] == uf::kMagic[0] && d[1] == uf::kMagic[1] && d[2] == uf::kTypeReserved;
}

// One read of the connected socket without waiting: its length and, when the kernel joined a run
// of datagrams of one size into it (the socket asks for that, UDP_GRO), that size; or the errno
// (EAGAIN when nothing is queued).
struct Received {
  std::size_t length = 0;
  std::size_t segment = 0;  // 0: one datagram
};
std::expected<Received, int> receive_now(const BoundUdpSocket& s, std::span<std::uint8_t> buf) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(s.socket->native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return std::unexpected(errno);
  Received r{static_cast<std::size_t>(n), 0};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) r.segment = static_cast<std::size_t>(size);
    }
  return r;
}

// A read holds a run of datagrams joined by the kernel, up to 64 KiB.
constexpr std::size_t kUdpReadBuffer = 65536;

}  // namespace

std::array<std::uint8_t, 9> udp_ping_plaintext(const SessionTime& time, rt::MonoTime now, bool flag) {
  std::array<std::uint8_t, 9> p{};
  uf::put_u64(p.data(), ms_since_start(time, now));
  p[8] = flag ? 1 : 0;
  return p;
}

UdpDatagramHandler::UdpDatagramHandler(UdpFastEndpoint& endpoint, const SessionTime& time, bool relay_lanes_mode,
                                       std::uint64_t reset_epoch, rt::MonoTime start)
    : ep_(endpoint),
      time_(time),
      relay_lanes_mode_(relay_lanes_mode),
      last_epoch_(reset_epoch),
      last_rx_(start),
      last_keyframe_request_(start - std::chrono::seconds(2)) {}

void UdpDatagramHandler::mark_path_down(WrpZivaraClient& client) {
  client.udp_fast_active.store(false);
  client.frame_store->set_long_gap_wait(relay_lanes_mode_);
  client.frame_store->set_reassembling_seq(0);
}

void UdpDatagramHandler::publish_reassembling_seq(WrpZivaraClient& client) {
  const auto& partial = reassembler_.partial_frames();
  client.frame_store->set_reassembling_seq(partial.empty() ? 0 : partial.begin()->first);
}

void UdpDatagramHandler::send_nacks(const std::vector<uf::NackEntry>& nacks, const BoundUdpSocket& socket) {
  for (const auto& n : nacks) {
    auto d = uf::seal_client_video_nack(*ep_.cipher, n.frame_id, n.indices);
    if (d && send_udp_now(socket, *d)) ep_.count_sent(d->size());
  }
}

void UdpDatagramHandler::nack_tick(WrpZivaraClient& client, rt::MonoTime now, const BoundUdpSocket& socket) {
  auto nacks = reassembler_.poll_tail_loss_nacks(now, client.rtt_ms.load());
  publish_reassembling_seq(client);
  send_nacks(nacks, socket);
}

void UdpDatagramHandler::on_echo(WrpZivaraClient& client, std::span<const std::uint8_t> plaintext, rt::MonoTime now) {
  if (plaintext.size() < 8) return;
  const std::uint64_t sent = uf::get_u64(plaintext.data());
  const std::uint64_t at = ms_since_start(time_, now);
  if (at < sent) return;
  const std::uint64_t rtt = at == sent ? 1 : std::min<std::uint64_t>(at - sent, kUdpMaxRttMs);
  client.rtt_ms.store(static_cast<std::uint32_t>(rtt));
}

void UdpDatagramHandler::on_video(WrpZivaraClient& client, std::uint8_t type, std::span<const std::uint8_t> plaintext,
                                  rt::MonoTime now, const BoundUdpSocket& socket) {
  const std::uint64_t epoch = client.frame_store->reset_epoch();
  if (epoch != last_epoch_) {
    // The store started a new stream: its old fragments are of no use.
    last_epoch_ = epoch;
    reassembler_.reset();
    client.frame_store->set_reassembling_seq(0);
  }
  auto r = reassembler_.push_datagram(type, plaintext, now);
  publish_reassembling_seq(client);
  send_nacks(r.nacks, socket);
  if (r.rebuilt_by_parity || r.retransmission_used) {
    client.video_loss_events.fetch_add(1);
    client.pending_ack_flags.fetch_or(4);
  }
  if (r.frame_dropped) {
    client.pending_ack_flags.fetch_or(2);
    if (now >= last_keyframe_request_ && now - last_keyframe_request_ >= kUdpKeyframeSpacing) {
      last_keyframe_request_ = now;
      (void)client.request_keyframe_with_flags(2);
    }
  }
  if (r.frame) ingest_inbound_video_packet(client, *r.frame);
}

void UdpDatagramHandler::handle(WrpZivaraClient& client, std::span<std::uint8_t> d, rt::MonoTime now,
                                const BoundUdpSocket& socket) {
  if (is_punch(d)) return;
  const std::size_t n = d.size();
  auto opened = ep_.cipher->open_datagram_in_place_detailed(uf::kChannelHost, d);
  if (!opened) return;
  if (ep_.relay_meter) ep_.relay_meter->bytes_in.fetch_add(n, std::memory_order_relaxed);
  last_rx_ = now;
  ep_.last_valid_rx_ns.store(now.time_since_epoch().count());
  if (!client.udp_fast_active.exchange(true)) {
    client.frame_store->set_long_gap_wait(false);
    (void)ep_.seal_and_send(socket, uf::kTypePing, udp_ping_plaintext(time_, now, true));
  }
  const std::span<const std::uint8_t> plaintext(opened->plaintext.data(), opened->plaintext.size());
  switch (opened->type) {
    case uf::kTypeEcho:
      on_echo(client, plaintext, now);
      break;
    case uf::kTypeVideoData:
    case uf::kTypeParity:
    case uf::kTypeVideoRtx:
      on_video(client, opened->type, plaintext, now, socket);
      break;
    case uf::kTypeAudio:
      ingest_inbound_audio_packet(client, plaintext);
      break;
    default:
      break;
  }
}

asio::awaitable<void> udp_receive_task(std::weak_ptr<WrpZivaraClient> weak, std::shared_ptr<UdpFastEndpoint> ep,
                                       std::shared_ptr<SessionTime> time, rt::WatchReceiver<bool> shutdown,
                                       rt::WatchReceiver<std::uint64_t> generation, bool relay_lanes_mode,
                                       std::optional<udp_stream::FastReceiver> fast_rx) {
  auto first = ep->current();
  if (!first) co_return;
  SharedUdpSocket current = std::move(*first);
  const rt::Clock& clock = *time->clock;
  std::uint64_t reset_epoch = 0;
  if (auto c = weak.lock()) reset_epoch = c->frame_store->reset_epoch();
  UdpDatagramHandler handler(*ep, *time, relay_lanes_mode, reset_epoch, clock.now());
  std::vector<std::uint8_t> buf(kUdpReadBuffer);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The NACK timer's next tick and the end of the 2 s receive wait, on the
  // steady clock of the timers.
  auto next_nack = std::chrono::steady_clock::now();
  // The 2 s receive limit belongs to the socket's own reads: with the fast
  // channel only the NACK timer runs.
  auto receive_deadline =
      fast_rx ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + kUdpReceiveWait;
  // Datagrams waiting: on the fast channel, else on the current socket.
  const auto input_ready = [&]() -> asio::awaitable<void> {
    if (fast_rx) {
      co_await fast_rx->wait_ready();
    } else {
      auto sock = current->socket;
      (void)co_await sock->async_wait(asio::ip::udp::socket::wait_read,
                                      asio::experimental::as_tuple(asio::use_awaitable));
    }
  };

  for (;;) {
    if (shutdown.borrow() || !shutdown.sender_alive()) co_return;
    bool nack_on = handler.has_partial_frames();
    timer.expires_at(nack_on ? std::min(next_nack, receive_deadline) : receive_deadline);
    auto r = co_await (shutdown.changed() || generation.changed() || input_ready() ||
                       timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    auto c = weak.lock();
    if (!c || r.index() == 0) co_return;
    if (r.index() == 1) {
      if (!std::get<1>(r)) co_return;
      (void)generation.borrow();
      if (auto s = ep->current()) current = std::move(*s);
      continue;
    }
    if (r.index() == 3) {
      const auto steady_now = std::chrono::steady_clock::now();
      if (nack_on && steady_now >= next_nack) {
        handler.nack_tick(*c, clock.now(), *current);
        // Missed ticks are skipped, not caught up.
        next_nack += kUdpNackPeriod;
        if (next_nack <= steady_now) next_nack = steady_now + kUdpNackPeriod;
      }
      if (steady_now >= receive_deadline) {
        receive_deadline = steady_now + kUdpReceiveWait;
        if (clock.now() - handler.last_rx() >= kUdpPathSilence) {
          handler.mark_path_down(*c);
          (void)c->rebind_udp_fast_path_with_mode(c->prefers_physical_nic());
        }
      }
      continue;
    }
    if (fast_rx) {
      // Up to 32 datagrams the stream's receive task handed over.
      std::size_t taken = 0;
      for (; taken < kUdpDatagramsPerWake; ++taken) {
        auto d = fast_rx->try_pop();
        if (!d) break;
        handler.handle(*c, *d, clock.now(), *current);
      }
      if (taken == 0 && fast_rx->finished()) co_return;
      continue;
    }
    // Readable: up to 32 datagrams, the first may also be an error.
    bool rebind_failed = false;
    for (std::size_t i = 0; i < kUdpDatagramsPerWake; ++i) {
      auto got = receive_now(*current, buf);
      if (!got) {
        const int e = got.error();
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
        if (e == ECONNREFUSED) {
          // An earlier datagram met a closed port; nothing to do.
          if (i == 0) continue;
          break;
        }
        if (i == 0) {
          handler.mark_path_down(*c);
          rebind_failed = !c->rebind_udp_fast_path_with_mode(c->prefers_physical_nic());
        }
        break;
      }
      if (got->length == 0) {
        if (i == 0 && clock.now() - handler.last_rx() >= kUdpPathSilence) {
          handler.mark_path_down(*c);
          (void)c->rebind_udp_fast_path_with_mode(c->prefers_physical_nic());
        }
        break;
      }
      // A joined run is its datagrams back to back, each of the segment's size but the last.
      const std::size_t step = got->segment ? got->segment : got->length;
      for (std::size_t at = 0; at < got->length; at += step)
        handler.handle(*c, std::span<std::uint8_t>(buf.data() + at, std::min(step, got->length - at)), clock.now(),
                       *current);
      receive_deadline = std::chrono::steady_clock::now() + kUdpReceiveWait;
    }
    if (rebind_failed) co_return;
  }
}

}  // namespace wevi_zivara::client
