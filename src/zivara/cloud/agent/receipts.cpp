#include "zivara/cloud/agent/receipts.hpp"

#include <cstdint>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "proto/cloud/relay_session.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_zivara::cloud {

namespace {

using Duration = std::chrono::steady_clock::duration;
using wevi_proto::cloud::RelayTrafficReceiptRequest;

// Ticks on the grid of next_receipt_tick, on the steady clock the timers use.
class ReceiptTicker {
 public:
  explicit ReceiptTicker(Duration period) : period_(period), start_(std::chrono::steady_clock::now()), next_(start_) {}

  // Completes at the next due tick, at once when it is already due. A wait
  // cut short (the other side of a race won) leaves the tick due.
  asio::awaitable<void> tick() {
    if (std::chrono::steady_clock::now() < next_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, next_);
      auto [ec] = co_await timer.async_wait(rt::kAsTuple);
      if (ec) co_return;
    }
    next_ = next_receipt_tick(start_, period_, std::chrono::steady_clock::now());
  }

 private:
  Duration period_;
  rt::MonoTime start_;
  rt::MonoTime next_;
};

// One receipt, awaited; its outcome is of no interest to anyone.
asio::awaitable<void> send_receipt(const CloudClient& cloud, const std::string& access_token, std::string session_id,
                                   std::string_view role, std::uint64_t tx, std::uint64_t rx, bool closed) {
  const RelayTrafficReceiptRequest receipt{std::move(session_id), std::string(role), tx, rx, closed};
  auto sent = cloud.report_relay_traffic_receipt(access_token, receipt);
  (void)co_await std::move(sent);
}

// Until the stop signal changes or its sender is gone: a receipt per tick
// once the session has carried a byte. The stop signal is not watched while
// a receipt is in flight; a change is seen at the next wait. `alive` is held
// for the task's life: its end tells the session that no periodic receipt is
// in flight or still to come.
asio::awaitable<void> host_periodic_receipts(CloudClient cloud, std::string access_token, std::string session_id,
                                             rt::WatchReceiver<bool> stop, std::shared_ptr<ws::RelayByteMeter> meter,
                                             Duration period, rt::WatchSender<bool> alive) {
  (void)alive;
  using namespace wevi_zivara::rt::race_operators;
  ReceiptTicker ticker(period);
  co_await ticker.tick();
  for (;;) {
    auto stopped = stop.changed();
    auto ticked = ticker.tick();
    const auto first = co_await (std::move(stopped) || std::move(ticked));
    if (first.index() == 0) co_return;
    const std::uint64_t tx = meter->bytes_out.load();
    const std::uint64_t rx = meter->bytes_in.load();
    if (tx == 0 && rx == 0) continue;
    co_await send_receipt(cloud, access_token, session_id, kHostRelayRole, tx, rx, false);
  }
}

asio::awaitable<void> controller_receipts(CloudClient cloud, std::string access_token, std::string session_id,
                                          std::shared_ptr<ws::RelayByteMeter> meter, Duration period) {
  ReceiptTicker ticker(period);
  co_await ticker.tick();
  for (;;) {
    co_await ticker.tick();
    const std::uint32_t live = meter->active_streams.load();
    const std::uint64_t tx = meter->bytes_out.load();
    const std::uint64_t rx = meter->bytes_in.load();
    if (live == 0) {
      ws::remove_relay_byte_meter(session_id, kControllerRelayRole);
      co_await send_receipt(cloud, access_token, session_id, kControllerRelayRole, tx, rx, true);
      co_return;
    }
    if (tx == 0 && rx == 0) continue;
    co_await send_receipt(cloud, access_token, session_id, kControllerRelayRole, tx, rx, false);
  }
}

}  // namespace

rt::MonoTime next_receipt_tick(rt::MonoTime start, Duration period, rt::MonoTime now) {
  if (now < start || period <= Duration::zero()) return start;
  return start + ((now - start) / period + 1) * period;
}

std::optional<RelayReceiptContext> relay_receipt_context(std::string_view cloud_base, std::string access_token,
                                                         std::string session_id, bool is_self_hosted) {
  if (is_self_hosted || wevi_proto::unicode::trim_white_space(session_id).empty()) return std::nullopt;
  return RelayReceiptContext{CloudClient::create(cloud_base), std::move(access_token), std::move(session_id)};
}

asio::awaitable<void> run_host_relay_session(HostRelaySession session) {
  // Destroyed last of this frame's values: the permit goes back once everything else is done.
  RelaySessionPermit permit = std::move(session.permit);
  if (!session.receipts) {
    auto served = server::connect_host_to_relay_ws_with_paired_notify(
        std::move(session.relay_url), std::move(session.backend), std::nullopt, session.server_options);
    (void)co_await std::move(served);
    co_return;
  }
  RelayReceiptContext& ctx = *session.receipts;
  // Before the dial, so that the dial finds the meter and counts into it.
  auto meter = ws::get_or_create_relay_byte_meter(ctx.session_id, kHostRelayRole);
  auto [stop_tx, stop_rx] = rt::make_watch<bool>(false);
  auto [alive_tx, alive_rx] = rt::make_watch<bool>(true);
  asio::co_spawn(co_await asio::this_coro::executor,
                 host_periodic_receipts(ctx.cloud.clone(), ctx.access_token, ctx.session_id, std::move(stop_rx), meter,
                                        session.receipt_period, std::move(alive_tx)),
                 asio::detached);

  auto served = server::connect_host_to_relay_ws_with_paired_notify(
      std::move(session.relay_url), std::move(session.backend), std::nullopt, session.server_options);
  (void)co_await std::move(served);

  // The closing receipt is the last word: it waits for the periodic task to
  // end (a receipt of its in flight answered), so that none comes after it,
  // and its totals are read after every periodic one.
  stop_tx.send(true);
  while (co_await alive_rx.changed()) {
  }
  const std::uint64_t tx = meter->bytes_out.load();
  const std::uint64_t rx = meter->bytes_in.load();
  ws::remove_relay_byte_meter(ctx.session_id, kHostRelayRole);
  co_await send_receipt(ctx.cloud, ctx.access_token, ctx.session_id, kHostRelayRole, tx, rx, true);
}

void spawn_controller_relay_receipt_reporter(CloudClient cloud, std::string access_token, std::string session_id,
                                             std::shared_ptr<ws::RelayByteMeter> meter, Duration period) {
  spawn_detached("wevi-relay-ctrl-receipt", controller_receipts(std::move(cloud), std::move(access_token),
                                                                std::move(session_id), std::move(meter), period));
}

RelayMeterDropGuard::RelayMeterDropGuard(std::string session_id, std::string role)
    : session_id_(std::move(session_id)), role_(std::move(role)) {}

RelayMeterDropGuard::~RelayMeterDropGuard() {
  if (armed_) ws::remove_relay_byte_meter(session_id_, role_);
}

}  // namespace wevi_zivara::cloud
