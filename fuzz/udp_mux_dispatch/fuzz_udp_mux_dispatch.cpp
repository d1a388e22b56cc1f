// The host multiplexer's handling of arbitrary datagrams with one session
// registered: never crashes, never lets the control channel hold more than
// its bound, and moves the session's peer only for datagrams that open.
//
// Input: datagrams [mode, length, bytes...]; mode bit 0 set: the bytes are a
// payload sealed with the session's key as a controller datagram of type
// (mode >> 1); else they are sent as they are. The source port follows the
// mode byte, so replays from other addresses happen.
#include <cstdint>
#include <cstdlib>

#include <asio/io_context.hpp>

#include "support/fuzz_target.hpp"
#include "zivara/udp_fast/mux.hpp"

namespace fuzz_udp_mux_dispatch {

namespace uf = wevi_zivara::udp_fast;

namespace {

struct World {
  asio::io_context io;  // never run: the loops stay parked, dispatch is called directly
  uf::ActiveMuxSlot slot;
  std::shared_ptr<uf::HostUdpMux> mux;
  std::optional<uf::HostUdpSessionHandle> handle;
  std::optional<uf::ControlReceiver> control;
  std::shared_ptr<uf::WrpUdpCipher> ctl;
  uf::Key32 key{};
  World() {
    key.fill(0x5A);
    uf::MuxEnv env;
    env.active_slot = &slot;
    env.profile = [] {
      wevi_proto::policy::DynamicNetworkProfile p;
      p.enable_stun_discovery = false;
      p.stun_servers.clear();
      return p;
    };
    env.preflight = [] { return wevi_zivara::preflight::UdpPreflightReport{}; };
    mux = uf::HostUdpMux::bind_matching_with_streams(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0, env);
    if (!mux) std::abort();
    auto reg = mux->register_session(key);
    if (!reg) std::abort();
    handle.emplace(std::move(reg->first));
    control.emplace(std::move(reg->second));
    ctl = *uf::WrpUdpCipher::create(key);
  }
};

}  // namespace

WEVI_FUZZ_TARGET(fuzz_udp_mux_dispatch)(const std::uint8_t* data, std::size_t size) {
  static World w;
  // A fresh session per input, so replay windows start empty.
  w.handle.reset();
  w.control.reset();
  auto reg = w.mux->register_session(w.key);
  if (!reg) std::abort();
  w.handle.emplace(std::move(reg->first));
  w.control.emplace(std::move(reg->second));
  w.ctl = *uf::WrpUdpCipher::create(w.key);
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t mode = data[i];
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    uf::Bytes d(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    if (mode & 1) {
      auto s = w.ctl->seal_datagram(static_cast<std::uint8_t>(mode >> 1), 0, d);
      if (!s) std::abort();
      d = std::move(*s);
    }
    // Sources on the discard port of loopback: echoes go nowhere harmful.
    const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(9 + (mode & 2)));
    const auto before = w.handle->slot()->peer_now();
    uf::Bytes copy = d;
    w.mux->handle_datagram(copy, from, w.mux->primary_socket());
    const auto after = w.handle->slot()->peer_now();
    if (after != before && after != from) std::abort();
    if (after != before && (d.size() < 36 || d[3] != 0)) std::abort();
  }
  std::size_t queued = 0;
  while (w.control->try_receive()) ++queued;
  if (queued > uf::kControlChannelBound) std::abort();
  return 0;
}

}  // namespace fuzz_udp_mux_dispatch
