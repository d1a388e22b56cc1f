// Both ends of the fast path over a lossy link: the host multiplexer in
// namespace A and a controller end in namespace B that opens the host's
// datagrams, feeds the real reassembler, and sends its NACKs (at once, and
// from the tail-loss pass every 14 ms), as the controller client does.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>

#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"
#include "zivara/udp_fast/reassembler.hpp"

namespace wevi_test::udp {

struct ControllerStats {
  std::size_t completed = 0;
  std::size_t by_parity = 0;
  std::size_t by_rtx = 0;
  std::size_t nacks_sent = 0;
};

// The controller: a socket in B, the session key, the reassembler.
class ControllerEnd {
 public:
  explicit ControllerEnd(const uf::Key32& key)
      : sock_({asio::ip::make_address(netns::LossyLink::kAddrB), 0}), cipher_(*uf::WrpUdpCipher::create(key)) {}
  udp::endpoint local() const { return sock_.local(); }

  // Pings (receive flag 1) until an echo comes back; the measured round trip.
  std::optional<std::chrono::microseconds> ping(const udp::endpoint& host, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto sent = std::chrono::steady_clock::now();
      sock_.send(*cipher_->seal_datagram(uf::kTypePing, uf::kChannelController, ping_payload(1, 1)), host);
      while (auto r = sock_.recv(300ms)) {
        auto o = cipher_->open_datagram_in_place_detailed(uf::kChannelHost, r->first);
        if (o && o->type == uf::kTypeEcho)
          return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
      }
    }
    return std::nullopt;
  }

  // Receives until `done` says so or the deadline passes; every completed
  // frame goes to `on_frame` with its completion time. `progress()` holds
  // the counts so far.
  ControllerStats run(const udp::endpoint& host, std::function<bool()> done,
                      std::function<void(const uf::Bytes&, std::chrono::steady_clock::time_point)> on_frame,
                      std::chrono::milliseconds limit, std::uint32_t rtt_ms = 20) {
    ControllerStats& st = progress_;
    st = {};
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next_tick = std::chrono::steady_clock::now() + 14ms;
    auto next_ping = std::chrono::steady_clock::now();
    auto send_nacks = [&](const std::vector<uf::NackEntry>& nacks) {
      for (const auto& n : nacks) {
        sock_.send(*uf::seal_client_video_nack(*cipher_, n.frame_id, n.indices), host);
        ++st.nacks_sent;
      }
    };
    uf::Bytes buf(2048);
    while (!done() && std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        send_nacks(reasm_.poll_tail_loss_nacks(now, rtt_ms));
        next_tick = now + 14ms;
      }
      if (now >= next_ping) {  // the keep-alive that holds the host's path active
        sock_.send(*cipher_->seal_datagram(uf::kTypePing, uf::kChannelController, ping_payload(1, 1)), host);
        next_ping = now + 500ms;
      }
      const int wait = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count()));
      pollfd p{sock_.raw().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) continue;
      for (;;) {
        const ssize_t n = ::recv(sock_.raw().native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        auto o = cipher_->open_datagram_in_place_detailed(uf::kChannelHost, std::span(buf.data(), std::size_t(n)));
        if (!o) continue;
        const auto at = std::chrono::steady_clock::now();
        auto res = reasm_.push_datagram(o->type, o->plaintext, at);
        send_nacks(res.nacks);
        if (res.frame) {
          ++st.completed;
          st.by_parity += res.rebuilt_by_parity;
          st.by_rtx += res.retransmission_used;
          on_frame(*res.frame, at);
        }
      }
    }
    return st;
  }
  const ControllerStats& progress() const { return progress_; }

 private:
  ControllerStats progress_;
  TestSocket sock_;
  std::shared_ptr<uf::WrpUdpCipher> cipher_;
  uf::UdpVideoReassembler reasm_;
};

// The host: a multiplexer bound in A, one registered session.
struct HostEnd {
  netns::NsLoop loop;
  uf::ActiveMuxSlot slot;
  std::shared_ptr<uf::HostUdpMux> mux;
  std::optional<uf::HostUdpSessionHandle> handle;
  std::optional<uf::ControlReceiver> control;

  // `fec_enabled`: the profile switch that adapts the parity group size.
  HostEnd(const std::string& ns, const uf::Key32& key, bool fec_enabled = true) : loop(ns) {
    if (!loop.ok()) return;
    mux = loop.call([&] {
      return uf::HostUdpMux::bind_matching_with_streams(
          loop.io().get_executor(), asio::ip::make_address(netns::LossyLink::kAddrA), 0,
          quiet_env(&wevi_zivara::rt::system_clock(), &slot, fec_enabled));
    });
    if (!mux) return;
    auto reg = mux->register_session(key);
    handle.emplace(std::move(reg->first));
    control.emplace(std::move(reg->second));
  }
  ~HostEnd() {
    handle.reset();
    if (mux) mux->stop();
  }
  udp::endpoint addr() const { return {asio::ip::make_address(netns::LossyLink::kAddrA), mux->local_port()}; }
  bool send_frame(std::uint32_t id, const uf::Bytes& frame, std::uint8_t group = 4) {
    return loop.run(handle->try_send_video_frame_with_fec(id, std::make_shared<const uf::Bytes>(frame), group));
  }
};

}  // namespace wevi_test::udp
