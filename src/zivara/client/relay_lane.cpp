#include "zivara/client/relay_lane.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace wevi_zivara::client {
namespace {

using namespace wevi_zivara::rt::race_operators;

constexpr std::size_t kLaneReadBuffer = 65536;

struct LaneIo {
  ws::WsStream stream;
  ws::RecvBuffer rx;
  ws::WsFragmentState frag;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kLaneReadBuffer);

  asio::awaitable<bool> read_more() {
    auto r = co_await stream.read_some(asio::buffer(buf));
    if (!r || *r == 0) co_return false;
    rx.append(std::span<const std::uint8_t>(buf.data(), *r));
    co_return true;
  }
};

// Until the host's first binary frame: true when it is the expected binding.
// Pings are answered, text and pongs ignored, a malformed frame skipped.
asio::awaitable<bool> await_host_binding(LaneIo& io, const std::array<std::uint8_t, 34>& expected) {
  for (;;) {
    for (;;) {
      const std::size_t before = io.rx.size();
      auto f = ws::try_pop_ws_frame_stateful(io.rx, io.frag);
      if (!f) {
        // A frame the parser leaves in place would be met again forever.
        if (io.rx.size() == before) co_return false;
        continue;
      }
      if (!*f) break;
      if (auto* b = std::get_if<ws::WsBinary>(&**f)) co_return e2ee::constant_time_eq_34(b->data, expected);
      if (auto* p = std::get_if<ws::WsPing>(&**f)) {
        if (!co_await ws::write_ws_frame(io.stream, ws::opcode::pong, p->data, true)) co_return false;
      } else if (std::holds_alternative<ws::WsClose>(**f)) {
        co_return false;
      }
    }
    if (!co_await io.read_more()) co_return false;
  }
}

enum class Step { go_on, end };

// One frame of the open lane.
asio::awaitable<Step> handle_frame(LaneIo& io, ws::WsFrame& frame, e2ee::WrpE2eeHalfCipher& opener,
                                   const std::weak_ptr<WrpZivaraClient>& weak) {
  if (auto* b = std::get_if<ws::WsBinary>(&frame)) {
    auto opened = opener.open(b->data);
    if (!opened) co_return Step::end;
    if (opened->kind != e2ee::kRecordKindPacket || opened->plaintext.empty() || opened->plaintext[0] != 0x10)
      co_return Step::go_on;
    auto client = weak.lock();
    if (!client) co_return Step::end;
    ingest_inbound_video_packet(*client, opened->plaintext);
    co_return Step::go_on;
  }
  if (auto* p = std::get_if<ws::WsPing>(&frame))
    co_return co_await ws::write_ws_frame(io.stream, ws::opcode::pong, p->data, true) ? Step::go_on : Step::end;
  if (std::holds_alternative<ws::WsClose>(frame)) co_return Step::end;
  co_return Step::go_on;
}

}  // namespace

asio::awaitable<void> run_media_relay_lane(MediaLane lane, std::weak_ptr<WrpZivaraClient> client,
                                           std::shared_ptr<SessionTime> time, rt::WatchReceiver<bool> shutdown,
                                           ws::ClientEnv env) {
  // Calls are made before they are awaited: g++ 12 may destroy a by-value
  // argument of a call inside a co_await expression twice.
  auto connect =
      rt::with_timeout(ws::client_ws_connect_with_caps(std::move(lane.url), "/wrp", std::move(env)), kLaneConnectLimit);
  auto connected = co_await std::move(connect);
  if (!connected || !*connected) co_return;
  LaneIo io{std::move((*connected)->stream), {}, {}};
  io.rx.append((*connected)->leftover);
  if (!co_await ws::write_ws_frame(io.stream, ws::opcode::binary, lane.keys.controller_binding_frame, true)) co_return;
  auto binding = rt::with_timeout(await_host_binding(io, lane.keys.host_binding_frame), kLaneBindingLimit);
  auto bound = co_await std::move(binding);
  if (!bound || !*bound) co_return;

  auto& opener = lane.keys.controller_lane_cipher;
  for (;;) {
    for (;;) {
      auto f = ws::try_pop_ws_frame_stateful(io.rx, io.frag);
      if (!f) co_return;
      if (!*f) break;
      time->touch();
      if (co_await handle_frame(io, **f, opener, client) == Step::end) co_return;
    }
    if (shutdown.borrow() || !shutdown.sender_alive()) break;
    auto r = co_await (io.read_more() || shutdown.changed());
    if (r.index() == 0) {
      if (!std::get<0>(r)) co_return;
      continue;
    }
  }
  co_await ws::write_ws_frame(io.stream, ws::opcode::close, {}, true);
}

std::size_t spawn_media_relay_lanes(asio::any_io_executor ex, const std::string& endpoint_url,
                                    std::span<const std::uint8_t, 32> media_secret, std::size_t count,
                                    const std::shared_ptr<WrpZivaraClient>& client, std::shared_ptr<SessionTime> time) {
  std::size_t started = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    auto url = e2ee::derive_media_relay_lane_ws_url(endpoint_url, index);
    if (!url) continue;
    auto keys = e2ee::derive_media_lane_ciphers(media_secret, index);
    if (!keys) continue;
    // A strand per lane: its timed waits race two branches that must not run on two threads.
    asio::co_spawn(
        asio::make_strand(ex),
        run_media_relay_lane(MediaLane{std::move(*url), std::move(*keys)}, client, time, client->shutdown_signal()),
        asio::detached);
    ++started;
  }
  return started;
}

}  // namespace wevi_zivara::client
