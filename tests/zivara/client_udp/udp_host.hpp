// The host's half of the fast path for the live tests: our UDP multiplexer
// with one session registered under the test key, its video send, its
// control channel, and the welcome change that offers it to our controller
// (the host's session server does not offer it yet).
#pragma once

#include <gtest/gtest.h>

#include "udp_rig.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/client/connect.hpp"

namespace wevi_test::client_udp {

class UdpHost {
 public:
  // Binds on `at` from the calling thread (so in its namespace).
  explicit UdpHost(const asio::ip::address& at,
                   const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock()) {
    mux_ = uf::HostUdpMux::bind_matching_with_streams(runtime_.executor(), at, 0,
                                                      wevi_test::udp::quiet_env(clock, &slot_));
    if (mux_) renew();
  }
  // A fresh registration under the same key, for the next controller (the
  // old session's replay window would refuse its counters).
  void renew() {
    handle_.reset();
    control_.reset();
    received_.clear();
    auto reg = mux_->register_session(test_key());
    if (!reg) return;
    handle_.emplace(std::move(reg->first));
    control_.emplace(std::move(reg->second));
  }
  ~UdpHost() {
    handle_.reset();
    control_.reset();
    if (mux_) mux_->stop();
  }
  bool ok() const { return handle_.has_value(); }
  std::uint16_t port() const { return mux_->local_port(); }
  uf::HostUdpSessionHandle& handle() { return *handle_; }

  // What the host's welcome would carry for this session.
  cl::AmendWelcome offer(std::optional<std::uint16_t> port = {}) const {
    return [port = port.value_or(mux_->local_port()),
            hex = uf::udp_session_key_from(test_key()).key_hex](wevi_proto::event::Welcome& w) {
      w.udp_port = port;
      w.udp_key_hex = hex;
    };
  }
  // Sends one frame (the bytes of a video frame packet) as the video pump does.
  bool send_frame(std::uint32_t frame_id, const uf::Bytes& packet, std::uint8_t group = 0) {
    return runtime_.run(
        handle_->try_send_video_frame_with_fec(frame_id, std::make_shared<const uf::Bytes>(packet), group));
  }
  // The control packets that arrived, once there are at least `n` (30 s at most).
  std::vector<uf::Bytes> control_packets(std::size_t n) {
    (void)wevi_test::udp::eventually([&] {
      while (auto p = control_->try_receive()) received_.push_back(std::move(*p));
      return received_.size() >= n;
    });
    return received_;
  }
  void forget_control() {
    while (control_->try_receive()) {
    }
    received_.clear();
  }

 private:
  wevi_test::client::ClientRuntime runtime_;
  uf::ActiveMuxSlot slot_;
  std::shared_ptr<uf::HostUdpMux> mux_;
  std::optional<uf::HostUdpSessionHandle> handle_;
  std::optional<uf::ControlReceiver> control_;
  std::vector<uf::Bytes> received_;
};

}  // namespace wevi_test::client_udp
