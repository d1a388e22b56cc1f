#include "zivara/cloud/relay/standby_link.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/server/relay.hpp"

namespace wevi_zivara::cloud {

namespace {

using Duration = std::chrono::steady_clock::duration;

bool stop_asked(rt::WatchReceiver<bool>& stop) { return !stop.sender_alive() || stop.borrow(); }

asio::awaitable<void> stop_or_gone(rt::WatchReceiver<bool>& stop) { (void)co_await stop.changed(); }

// One leg: waits in the room, serves the controller that comes, ends. `alive`
// is held until then, so that the link can wait for its legs.
asio::awaitable<void> run_leg(std::string url, server::HostBackendHandle backend, rt::WatchSender<bool> paired,
                              server::RelaySessionOptions options, std::shared_ptr<rt::WatchSender<bool>> alive) {
  auto served = server::connect_host_to_relay_ws_with_paired_notify(std::move(url), std::move(backend),
                                                                    std::move(paired), std::move(options));
  (void)co_await std::move(served);
}

}  // namespace

asio::awaitable<void> run_standby_link(StandbyLinkConfig config, rt::WatchReceiver<bool> stop) {
  using namespace wevi_zivara::rt::race_operators;
  // The legs' sessions run on one strand, as relay sessions must.
  const auto legs = asio::make_strand(co_await asio::this_coro::executor);
  // The legs' own stop: also raised when the caller's sender is gone without a word.
  auto [legs_stop_tx, legs_stop_rx] = rt::make_watch(false);
  auto [alive_tx, alive_rx] = rt::make_watch(true);
  auto alive = std::make_shared<rt::WatchSender<bool>>(std::move(alive_tx));

  Duration pause = config.first_pause;
  while (!stop_asked(stop)) {
    auto [paired_tx, paired_rx] = rt::make_watch(false);
    server::RelaySessionOptions options;
    options.self_hosted_relay = true;
    options.stop_signal = legs_stop_rx;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(legs, run_leg(config.room_url, config.backend, std::move(paired_tx), std::move(options), alive),
                   asio::detached);
    // The pairing signal answers true when a controller came and false when
    // the leg ended without one.
    const auto woken = co_await (paired_rx.changed() || stop.changed());
    if (woken.index() == 1) continue;  // the stop: checked above
    if (std::get<0>(woken)) {
      pause = config.first_pause;
      continue;
    }
    if (std::chrono::steady_clock::now() - started > config.longest_pause) pause = config.first_pause;
    if (config.resting) config.resting->store(true);
    co_await (stop_or_gone(stop) || rt::sleep_for(pause));
    if (config.resting) config.resting->store(false);
    pause = std::min(pause * 2, config.longest_pause);
  }

  legs_stop_tx.send(true);
  alive.reset();
  while (co_await alive_rx.changed()) {
  }
}

rt::WatchSender<bool> spawn_standby_link(StandbyLinkConfig config) {
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  spawn_detached("wevi-standby-link", run_standby_link(std::move(config), std::move(stop_rx)));
  return std::move(stop_tx);
}

}  // namespace wevi_zivara::cloud
