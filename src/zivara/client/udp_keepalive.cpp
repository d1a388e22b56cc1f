// The fast path's keep-alive task (opening burst, pings every 1.6 s while
// the path works, re-binds every 6.4 s while it does not) and the keyframe
// kick of a subscription that sees no picture.
#include <asio/steady_timer.hpp>

#include "zivara/client/client.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::client {
namespace {

using namespace wevi_zivara::rt::race_operators;
namespace uf = udp_fast;

constexpr std::chrono::milliseconds kOpeningBurstSteps[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(140), std::chrono::milliseconds(420)};
constexpr std::chrono::milliseconds kRebindBurstSteps[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(65)};
constexpr std::chrono::milliseconds kFallbackWait{220};
constexpr std::uint32_t kSilentTicksPerRebind = 4;

struct KeepaliveState {
  std::shared_ptr<UdpFastEndpoint> ep;
  std::shared_ptr<SessionTime> time;
  std::optional<uf::BindTag> relay_bind;
  std::uint64_t bind_counter = 1;

  // A relay bind (when the session has one), then a ping.
  void send_pair(const BoundUdpSocket& s, bool flag) {
    if (relay_bind) {
      const auto d = uf::build_relay_bind_datagram(uf::kChannelController, ep->cipher->connection_id_bytes(),
                                                   bind_counter++, *relay_bind);
      (void)send_udp_now(s, d);
    }
    (void)ep->seal_and_send(s, uf::kTypePing, udp_ping_plaintext(*time, time->clock->now(), flag));
  }
};

// Waits `d` unless the session stops first; false when it stopped.
asio::awaitable<bool> pause(rt::WatchReceiver<bool>& shutdown, std::chrono::milliseconds d) {
  if (d.count() == 0) co_return true;
  auto r = co_await (shutdown.changed() || rt::sleep_for(d));
  co_return r.index() == 1;
}

}  // namespace

asio::awaitable<void> udp_keepalive_task(std::weak_ptr<WrpZivaraClient> weak, std::shared_ptr<UdpFastEndpoint> ep,
                                         std::shared_ptr<SessionTime> time, rt::WatchReceiver<bool> shutdown,
                                         rt::WatchReceiver<std::uint64_t> generation, UdpKeepaliveOptions options) {
  KeepaliveState st{ep, time, options.relay_bind};
  // The generation whose socket had its re-bind burst: none when it moved
  // since the task was made, so that the loop bursts on the new socket.
  std::optional<std::uint64_t> burst_generation;
  if (!generation.has_changed()) burst_generation = generation.borrow();
  auto connected = [&] {
    auto c = weak.lock();
    return c && c->is_connected() ? c : nullptr;
  };
  if (options.opening_burst) {
    for (auto step : kOpeningBurstSteps) {
      if (!co_await pause(shutdown, step)) co_return;
      auto c = connected();
      if (!c) co_return;
      auto s = ep->current();
      if (!s) co_return;
      st.send_pair(**s, c->udp_fast_active.load());
    }
    if (options.fallback_rebind) {
      if (auto c = connected(); c && !c->udp_fast_active.load()) {
        c.reset();
        if (!co_await pause(shutdown, kFallbackWait)) co_return;
        c = connected();
        if (c && !c->udp_fast_active.load())
          if (auto fresh = bind_connected_client_udp_socket_with_mode(ep->executor, ep->host_udp_addr, false))
            (void)ep->swap_socket(std::move(*fresh));
      }
    }
  }
  std::uint32_t silent_ticks = 0;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_at(next_tick);
    auto r = co_await (shutdown.changed() || generation.changed() ||
                       tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return;
    auto c = connected();
    if (!c) co_return;
    if (r.index() == 1 && !std::get<1>(r)) co_return;
    // Every pass compares the generation itself: a change whose wake-up came
    // as the tick won the race was taken by the losing wait, unreported.
    if (const auto now = generation.borrow(); now != burst_generation) {
      burst_generation = now;
      auto s = ep->current();
      if (!s) continue;
      const SharedUdpSocket fresh = std::move(*s);
      c.reset();
      for (auto step : kRebindBurstSteps) {
        if (!co_await pause(shutdown, step)) co_return;
        c = connected();
        if (!c) co_return;
        // A socket replaced during the pause gets nothing more: the host
        // follows the source of each new datagram and would go back to a
        // port about to close. The next pass bursts on the new socket.
        if (auto now = ep->current(); now && *now != fresh) break;
        st.send_pair(*fresh, c->udp_fast_active.load());
      }
      continue;
    }
    if (r.index() != 2) continue;
    // Missed ticks are skipped, not caught up.
    const auto steady_now = std::chrono::steady_clock::now();
    next_tick += kUdpPingPeriod;
    if (next_tick <= steady_now) next_tick = steady_now + kUdpPingPeriod;
    if (c->udp_fast_active.load()) {
      silent_ticks = 0;
      auto s = ep->current();
      if (!s) co_return;
      st.send_pair(**s, true);
      continue;
    }
    if (silent_ticks < UINT32_MAX) ++silent_ticks;
    if (silent_ticks % kSilentTicksPerRebind == 0)
      (void)c->rebind_udp_fast_path_with_mode((silent_ticks & 4) != 0 && !c->identity.via_relay);
  }
}

asio::awaitable<void> keyframe_kick_task(std::weak_ptr<WrpZivaraClient> weak, rt::WatchReceiver<bool> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next_tick = std::chrono::steady_clock::now();
  std::optional<std::string> last_target;
  std::uint32_t requests = 0;
  for (;;) {
    tick.expires_at(next_tick);
    auto r = co_await (shutdown.changed() || tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return;
    const auto steady_now = std::chrono::steady_clock::now();
    next_tick += kKeyframeKickPeriod;
    if (next_tick <= steady_now) next_tick = steady_now + kKeyframeKickPeriod;
    auto c = weak.lock();
    if (!c || !c->is_connected()) co_return;
    auto target = c->stream_subscription
                      .read([](const std::optional<StreamSubscription>& s) -> std::optional<std::string> {
                        if (!s) return std::nullopt;
                        return s->target_id;
                      })
                      .value_or(std::nullopt);
    if (target != last_target) {
      last_target = std::move(target);
      requests = 0;
      continue;
    }
    if (!target || c->udp_fast_active.load() || c->frame_store->has_h264_frames() ||
        c->frame_store->latest().has_value() || requests >= kKeyframeKicksPerSubscription)
      continue;
    ++requests;
    (void)c->request_keyframe_with_flags(2);
  }
}

}  // namespace wevi_zivara::client
