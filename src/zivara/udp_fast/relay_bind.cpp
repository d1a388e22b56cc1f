#include "zivara/udp_fast/relay_bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/cloud/substream.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/e2ee/kdf.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/udp_fast/relay_addr.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/ip_class.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_zivara::udp_fast {

namespace {

using namespace std::chrono_literals;
using wevi_proto::unicode::trim_white_space;

// Shared with the controllers and relay nodes that speak this format.
constexpr std::string_view kBindLabel = "wevi-zivara-udp-bind-1";
constexpr std::string_view kSessionIdLabel = "wevi-zivara-udp-sid-1";
static_assert(kBindLabel.size() == 22 && kSessionIdLabel.size() == 21);

e2ee::Digest digest_of(const std::string& text) {
  auto d = e2ee::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return d ? *d : e2ee::Digest{};
}

// A socket on the physical interface towards an IPv4 relay while a VPN or
// TUN would otherwise carry it; none to use an ordinary socket.
std::shared_ptr<udp::socket> physical_socket_towards(asio::any_io_executor ex, const asio::ip::address_v4& relay) {
  const auto bytes = relay.to_bytes();
  const ws::Ipv4Bytes target{bytes[0], bytes[1], bytes[2], bytes[3]};
  auto choice = ifaces::find_local_physical_lan_bind_v4(target);
  if (!choice && ws::is_public_unicast_ipv4(target)) choice = ifaces::find_primary_physical_egress_v4_if_tun_active();
  if (!choice) return nullptr;
  auto s = std::make_shared<udp::socket>(ex);
  std::error_code ec;
  rt::open_cloexec(*s, udp::v4(), ec);
  if (ec) return nullptr;
  const std::uint32_t index = htonl(choice->if_index.value_or(0));
  ::setsockopt(s->native_handle(), IPPROTO_IP, 50 /* IP_UNICAST_IF */, &index, sizeof index);
  s->bind({asio::ip::address_v4(choice->addr), 0}, ec);
  if (ec) return nullptr;
  return s;
}

}  // namespace

BindTag derive_relay_udp_bind_mac(bool is_host, std::string_view session, std::string_view token) {
  std::string text(kBindLabel);
  text += ':';
  text += is_host ? "host" : "controller";
  text += ':';
  text += trim_white_space(session);
  text += ':';
  text += trim_white_space(token);
  const auto d = digest_of(text);
  BindTag tag{};
  std::memcpy(tag.data(), d.data(), tag.size());
  return tag;
}

std::array<std::uint8_t, 8> derive_relay_udp_session_id(std::string_view session) {
  std::string text(kSessionIdLabel);
  text += ':';
  text += trim_white_space(session);
  const auto d = digest_of(text);
  std::array<std::uint8_t, 8> id{};
  std::memcpy(id.data(), d.data(), id.size());
  return id;
}

UdpSessionKey generate_relay_udp_session_key(std::string_view session) {
  Key32 key{};
  const auto id = derive_relay_udp_session_id(session);
  std::memcpy(key.data(), id.data(), id.size());
  while (!vault::fill_random(std::span(key).subspan(8))) std::this_thread::yield();
  return udp_session_key_from(key);
}

std::array<std::uint8_t, 36> build_relay_bind_datagram(std::uint8_t channel,
                                                       std::span<const std::uint8_t, 8> connection_id,
                                                       std::uint64_t counter, const BindTag& tag) {
  std::array<std::uint8_t, 36> d{};
  d[0] = kMagic[0];
  d[1] = kMagic[1];
  d[2] = kTypeRelayBind;
  d[3] = channel;
  std::memcpy(d.data() + 4, connection_id.data(), 8);
  put_u64(d.data() + 12, counter);
  std::memcpy(d.data() + 20, tag.data(), tag.size());
  return d;
}

asio::awaitable<std::shared_ptr<HostUdpMux>> HostUdpMux::connect_relay_outbound(asio::any_io_executor ex,
                                                                                std::string url, MuxEnv env) {
  auto info = parse_relay_ws_info(url);
  if (!info) co_return nullptr;
  env = env.with_defaults();
  // The lookup may block: on the lookup pool, at most 5 s.
  // (Made apart from the co_await: g++ 12 may destroy by-value arguments of
  // a call inside a co_await expression twice.)
  auto lookup = rt::with_timeout(
      rt::run_blocking(rt::lookup_pool(), [url, port = info->port] { return resolve_udp_endpoint_addr(url, port); }),
      5s);
  auto resolved = co_await std::move(lookup);
  if (!resolved || !*resolved || !**resolved) co_return nullptr;
  const udp::endpoint relay_addr = ***resolved;

  std::shared_ptr<HostUdpMux> mux(new HostUdpMux(ex, env));
  std::shared_ptr<udp::socket> s;
  if (relay_addr.address().is_v4()) s = physical_socket_towards(mux->ex_, relay_addr.address().to_v4());
  if (!s) {
    s = std::make_shared<udp::socket>(mux->ex_);
    std::error_code ec;
    const udp::endpoint any = relay_addr.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
    rt::open_cloexec(*s, any.protocol(), ec);
    if (!ec) s->bind(any, ec);
    if (ec) co_return nullptr;
  }
  tune_udp_socket_buffers(*s);
  std::error_code ec;
  const auto local = s->local_endpoint(ec);
  if (ec) co_return nullptr;
  s->non_blocking(true, ec);
  if (ec) co_return nullptr;

  RelayBinding rb;
  rb.session = info->session;
  rb.port = info->port;
  rb.relay_addr = relay_addr;
  rb.bind_tag = derive_relay_udp_bind_mac(true, info->session, info->token);
  rb.relay_session_id = get_u64(derive_relay_udp_session_id(info->session).data());
  mux->relay_ = std::move(rb);
  mux->meter_ = ws::lookup_relay_byte_meter(wevi_proto::cloud::split_relay_substream_sid(info->session).first, "host");
  mux->primary_ = s;
  mux->local_port_ = local.port();
  asio::co_spawn(mux->ex_, mux->relay_bind_burst(mux), asio::detached);
  mux->spawn_rx_loop_on_socket(s);
  co_return mux;
}

asio::awaitable<void> HostUdpMux::relay_bind_burst(std::weak_ptr<HostUdpMux> weak) {
  for (std::size_t i = 0; i < kRelayBurstDelays.size(); ++i) {
    {
      auto self = weak.lock();
      if (!self || !co_await self->sleep_unless_stopped(kRelayBurstDelays[i])) co_return;
    }
    auto self = weak.lock();
    if (!self || self->stopped_) co_return;
    std::array<std::uint8_t, 8> id{};
    put_u64(id.data(), self->relay_->relay_session_id);
    const auto d = build_relay_bind_datagram(kChannelHost, id, kRelayBurstFirstCounter + i, self->relay_->bind_tag);
    (void)::sendto(self->primary_->native_handle(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   static_cast<const sockaddr*>(self->relay_->relay_addr.data()),
                   static_cast<socklen_t>(self->relay_->relay_addr.size()));
  }
}

asio::awaitable<void> HostUdpMux::session_bind_loop(std::weak_ptr<HostUdpSessionSlot> weak, std::uint64_t conn_id) {
  // Keeps the multiplexer (and so the socket) while the session lives; the
  // session's slot is only looked at.
  auto self = shared_from_this();
  std::array<std::uint8_t, 8> id{};
  put_u64(id.data(), conn_id);
  std::uint64_t counter = 1;
  auto send = [&] {
    const auto d = build_relay_bind_datagram(kChannelHost, id, counter++, relay_->bind_tag);
    (void)::sendto(primary_->native_handle(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   static_cast<const sockaddr*>(relay_->relay_addr.data()),
                   static_cast<socklen_t>(relay_->relay_addr.size()));
  };
  for (auto delay : kSessionBindDelays) {
    if (!co_await sleep_unless_stopped(delay) || weak.expired()) co_return;
    send();
  }
  while (true) {
    bool settled = false;
    {
      auto slot = weak.lock();
      if (!slot) co_return;
      settled = slot->alive_with_peer(clock().now());
    }
    if (!co_await sleep_unless_stopped(session_bind_interval(settled)) || weak.expired()) co_return;
    send();
  }
}

}  // namespace wevi_zivara::udp_fast
