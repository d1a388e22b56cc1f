#include "zivara/server/lanes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/e2ee/media_lane.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/client.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace wevi_zivara::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kLaneConnectLimit = 6s;
constexpr auto kLaneHandshakeLimit = 8s;
constexpr std::size_t kLaneSealBuffer = 98'304;

// Reads until the controller's binding frame: true when the first binary
// frame is that frame. Pings are answered on the way.
asio::awaitable<bool> await_controller_binding(ws::WsStream& s, ws::RecvBuffer& rx,
                                               const std::array<std::uint8_t, 34>& expected) {
  ws::WsFragmentState frag;
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    for (;;) {
      auto f = ws::try_pop_ws_frame_stateful(rx, frag);
      if (!f) co_return false;
      if (!*f) break;
      if (auto* b = std::get_if<ws::WsBinary>(&**f)) co_return e2ee::constant_time_eq_34(b->data, expected);
      if (auto* p = std::get_if<ws::WsPing>(&**f)) {
        if (!co_await ws::write_ws_frame(s, ws::opcode::pong, p->data, true)) co_return false;
      } else if (std::holds_alternative<ws::WsClose>(**f)) {
        co_return false;
      }
    }
    auto r = co_await s.read_some(asio::buffer(buf));
    if (!r || *r == 0) co_return false;
    rx.append(std::span<const std::uint8_t>(buf.data(), *r));
  }
}

asio::awaitable<void> drain_lane(std::shared_ptr<ws::WsStream> s) {
  std::vector<std::uint8_t> buf(1024);
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (!r || *r == 0) co_return;
  }
}

asio::awaitable<void> run_lane(std::string url, std::shared_ptr<e2ee::MediaLaneMaterial> keys,
                               std::shared_ptr<SenderLink> link) {
  // Made before it is awaited: g++ 12 destroys the temporaries of a call inside a co_await twice.
  auto connect = ws::client_ws_connect(url, "/");
  auto connected = co_await rt::with_timeout(std::move(connect), kLaneConnectLimit);
  if (!connected || !*connected) co_return;
  auto stream = std::make_shared<ws::WsStream>(std::move((*connected)->first));
  ws::RecvBuffer rx;
  rx.append((*connected)->second);
  if (!co_await ws::write_ws_frame(*stream, ws::opcode::binary, keys->host_binding_frame, true)) co_return;
  auto bound = co_await rt::with_timeout(await_controller_binding(*stream, rx, keys->controller_binding_frame),
                                         kLaneHandshakeLimit);
  if (!bound || !*bound) co_return;

  asio::co_spawn(co_await asio::this_coro::executor, drain_lane(stream), asio::detached);
  ++link->ready_lanes;
  e2ee::Bytes sealed;
  sealed.reserve(kLaneSealBuffer);
  auto lanes = link->lanes;
  for (;;) {
    auto [ec, item] = co_await lanes->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !item.packet) break;
    const auto start = std::chrono::steady_clock::now();
    if (!keys->host_lane_cipher.seal_into(e2ee::kRecordKindPacket, *item.packet, sealed)) break;
    if (!co_await ws::write_ws_frame(*stream, ws::opcode::binary, sealed, true)) break;
    link->flush.push({item.frame_seq, item.packet->size(), std::chrono::steady_clock::now() - start});
  }
  co_await ws::write_ws_frame(*stream, ws::opcode::close, {}, true);
  --link->ready_lanes;
}

}  // namespace

void spawn_media_lanes(asio::any_io_executor ex, const std::string& relay_url,
                       const std::optional<wevi_proto::cloud::RelayTransportCapabilities>& caps,
                       const e2ee::Transcript& transcript, std::shared_ptr<SenderLink> link) {
  const auto count =
      wevi_proto::cloud::media_lane_count(caps, net_profile::active_network_profile().relay_parallel_lanes);
  for (std::size_t lane = 0; lane < count; ++lane) {
    auto url = e2ee::derive_media_relay_lane_ws_url(relay_url, static_cast<std::uint8_t>(lane));
    if (!url) continue;
    auto keys = e2ee::derive_media_lane_ciphers(transcript, static_cast<std::uint8_t>(lane));
    if (!keys) continue;
    // A strand per lane: its timed waits race two branches that must not run on two threads.
    asio::co_spawn(asio::make_strand(ex),
                   run_lane(std::move(*url), std::make_shared<e2ee::MediaLaneMaterial>(std::move(*keys)), link),
                   asio::detached);
  }
}

}  // namespace wevi_zivara::server
