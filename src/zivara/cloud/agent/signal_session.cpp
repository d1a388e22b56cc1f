#include "zivara/cloud/agent/signal_session.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "proto/signal/envelope.hpp"
#include "zivara/cloud/agent/signal_handling.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/wait_slot.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/ws/frame.hpp"

namespace wevi_zivara::cloud {

namespace {

using Envelope = wevi_proto::cloud::SignalEnvelope;
namespace sig = wevi_proto::cloud::signal;

// One read's bytes; `end` after the end of the stream or a read error.
struct Inbound {
  std::vector<std::uint8_t> bytes;
  bool end = false;
};

// Reads one chunk at a time: the next read starts only once the loop took
// the last chunk, so a fast sender cannot pile bytes up in memory.
asio::awaitable<void> read_chunks(std::shared_ptr<ws::WsStream> stream, rt::QueueSender<Inbound> out,
                                  std::shared_ptr<rt::WaitSlot> taken) {
  std::vector<std::uint8_t> buf(kSignalReadSize);
  for (;;) {
    auto n = co_await stream->read_some(asio::buffer(buf));
    if (!n || *n == 0) {
      out.push(Inbound{{}, true});
      co_return;
    }
    if (!out.push(Inbound{{buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)}, false})) co_return;
    co_await taken->wait();
    if (out.is_closed()) co_return;
  }
}

class SessionLoop {
 public:
  SessionLoop(AgentShared& agent, SessionState& session, std::shared_ptr<ws::WsStream> stream, asio::any_io_executor ex)
      : agent_(agent),
        s_(session),
        stream_(std::move(stream)),
        stop_wake_(agent.stop),
        reconnect_wake_(agent.reconnect),
        taken_(std::make_shared<rt::WaitSlot>(ex)) {
    auto [tx, rx] = rt::make_unbounded_queue<Inbound>(ex);
    inbound_tx_.emplace(std::move(tx));
    inbound_rx_.emplace(std::move(rx));
    frames_.message_limit = kSignalMessageLimit;
    wire_.write_text = [this](std::string text) { return write_text(std::move(text)); };
    wire_.write_close = [this](std::chrono::milliseconds limit) { return write_close(limit); };
  }

  asio::awaitable<SessionEnd> run(std::vector<std::uint8_t> leftover, asio::any_io_executor ex) {
    rx_.append(leftover);
    last_rx_ = clock().now();
    next_tick_ = last_rx_ + kHeartbeatEvery;
    asio::co_spawn(ex, read_chunks(stream_, std::move(*inbound_tx_), taken_), asio::detached);
    inbound_tx_.reset();
    const SessionEnd end = co_await loop();
    inbound_rx_->close();
    taken_->wake();
    server::shutdown_stream(*stream_);
    co_return end;
  }

 private:
  const rt::Clock& clock() const { return agent_.clock(); }

  asio::awaitable<rt::IoResult<void>> write_frame(std::uint8_t op, std::span<const std::uint8_t> payload) {
    co_return co_await ws::write_ws_frame(*stream_, op, payload, true);
  }
  asio::awaitable<rt::IoResult<void>> write_text(std::string text) {
    co_return co_await write_frame(ws::opcode::text,
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  asio::awaitable<void> write_close(std::chrono::milliseconds limit) {
    (void)co_await rt::with_timeout(write_frame(ws::opcode::close, {}), limit);
  }

  asio::awaitable<SessionEnd> pause_after_loss() {
    agent_.connection_lost();
    co_return SessionEnd::pause;
  }

  asio::awaitable<SessionEnd> loop() {
    using namespace wevi_zivara::rt::race_operators;
    for (;;) {
      if (auto end = co_await take_frames()) co_return *end;
      if (agent_.stop.has_changed() || !agent_.stop.sender_alive()) {
        if (agent_.stop_requested()) {
          co_await write_close(kFinalCloseLimit);
          agent_.cells.online->store(false);
          co_return SessionEnd::stopped;
        }
        continue;
      }
      if (agent_.reconnect.has_changed() || !agent_.reconnect.sender_alive()) {
        (void)agent_.reconnect.borrow();
        agent_.cells.online->store(false);
        co_await write_close(kQuickCloseLimit);
        agent_.reconnect_now = true;
        co_return SessionEnd::reconnect_now;
      }
      if (auto cmd = s_.broker_rx.try_pop()) {
        if (co_await execute_broker_cmd(std::move(*cmd), s_.pending, wire_.write_text) == BrokerOutcome::end_session)
          co_return co_await pause_after_loss();
        continue;
      }
      if (clock().now() >= next_tick_) {
        if (auto end = co_await heartbeat_tick()) co_return *end;
        continue;
      }
      if (auto in = inbound_rx_->try_pop()) {
        if (in->end) co_return co_await pause_after_loss();
        last_rx_ = clock().now();
        rx_.append(in->bytes);
        taken_->wake();
        continue;
      }
      const auto until_tick =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(next_tick_ - clock().now());
      const auto nap = std::min<std::chrono::steady_clock::duration>(until_tick, agent_.config.env.clock_poll);
      co_await (wake_on_change(stop_wake_) || wake_on_change(reconnect_wake_) || s_.broker_rx.wait() ||
                rt::sleep_for(nap) || inbound_rx_->wait());
    }
  }

  // Every complete frame in the buffer, in order; a value when the session ends.
  asio::awaitable<std::optional<SessionEnd>> take_frames() {
    for (;;) {
      const std::size_t before = rx_.size();
      auto popped = ws::try_pop_ws_frame_stateful(rx_, frames_);
      if (!popped) {
        if (popped.error().message.ends_with("frame too large")) {
          agent_.cells.set_last_error("signal message too large");
          co_return co_await pause_after_loss();
        }
        // A bad header that leaves the buffer as it was can never be read past.
        if (rx_.size() == before) co_return co_await pause_after_loss();
        continue;
      }
      if (!*popped) co_return std::nullopt;
      auto& frame = **popped;
      if (auto* text = std::get_if<ws::WsText>(&frame)) {
        auto msg = Envelope::deserialize_json(text->text);
        if (!msg || msg->get<sig::AuthenticateSession>() || msg->get<sig::RegisterDevice>()) continue;
        if (co_await handle_signal_message(*msg, agent_, s_, wire_) == HandleOutcome::stop_agent) {
          agent_.cells.online->store(false);
          co_return SessionEnd::stopped;
        }
      } else if (auto* ping = std::get_if<ws::WsPing>(&frame)) {
        (void)co_await write_frame(ws::opcode::pong, ping->data);
      } else if (std::holds_alternative<ws::WsClose>(frame)) {
        co_return co_await pause_after_loss();
      }
    }
  }

  asio::awaitable<std::optional<SessionEnd>> heartbeat_tick() {
    const auto now = clock().now();
    // A loop that fell behind (a suspended machine) goes on from now, not in a burst.
    next_tick_ = now - next_tick_ >= kHeartbeatEvery ? now + kHeartbeatEvery : next_tick_ + kHeartbeatEvery;
    s_.pending.prune();
    if (now - last_rx_ > kSilenceLimit) {
      agent_.connection_lost();
      co_await write_close(kQuickCloseLimit);
      co_return SessionEnd::pause;
    }
    ++heartbeats_;
    sig::Heartbeat hb;
    hb.device_id = s_.working.device_id;
    if (agent_.config.backend) hb.targets = agent_.config.backend->list_targets();
    if (s_.working.wrp_port != 0 && heartbeats_ % 3 == 0) {
      auto addrs = co_await collect_host_signal_addrs(s_.base_in_use, agent_.config.registration.wan_addrs,
                                                      s_.working.wrp_port, agent_.config.env.addrs);
      hb.lan_addrs = std::move(addrs.lan_addrs);
      hb.wan_addrs = std::move(addrs.wan_addrs);
    }
    // The ping and the heartbeat leave in one write: the cloud reads them in one go.
    const std::string text = Envelope(std::move(hb)).serialize_json();
    std::vector<std::uint8_t> frames;
    const bool built =
        ws::append_ws_frame(frames, ws::opcode::ping, {}, true) &&
        ws::append_ws_frame(frames, ws::opcode::text,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
    if (!built || !co_await stream_->write_all(asio::buffer(frames))) co_return co_await pause_after_loss();
    co_return std::nullopt;
  }

  AgentShared& agent_;
  SessionState& s_;
  std::shared_ptr<ws::WsStream> stream_;
  // Copies used only to be woken: the checks above read the agent's own receivers.
  rt::WatchReceiver<bool> stop_wake_;
  rt::WatchReceiver<std::uint64_t> reconnect_wake_;
  std::shared_ptr<rt::WaitSlot> taken_;
  std::optional<rt::QueueSender<Inbound>> inbound_tx_;
  std::optional<rt::QueueReceiver<Inbound>> inbound_rx_;
  ws::RecvBuffer rx_;
  ws::WsFragmentState frames_;
  SignalWire wire_;
  rt::MonoTime last_rx_{};
  rt::MonoTime next_tick_{};
  std::uint32_t heartbeats_ = 0;
};

}  // namespace

SessionState::SessionState(std::string base, wevi_proto::cloud::MeshDeviceRegistration reg, asio::any_io_executor ex,
                           const rt::Clock& clock)
    : SessionState(std::move(base), std::move(reg), rt::make_unbounded_queue<SignalBrokerCmd>(ex), clock) {}

SessionState::SessionState(std::string base, wevi_proto::cloud::MeshDeviceRegistration reg, BrokerChannel channel,
                           const rt::Clock& clock)
    : base_in_use(std::move(base)),
      working(std::move(reg)),
      broker_tx(std::move(channel.first)),
      broker_rx(std::move(channel.second)),
      pending(clock) {}

asio::awaitable<SessionEnd> run_signal_session(AgentShared& agent, SessionState& session,
                                               std::shared_ptr<ws::WsStream> stream,
                                               std::vector<std::uint8_t> leftover) {
  auto ex = co_await asio::this_coro::executor;
  SessionLoop loop(agent, session, std::move(stream), ex);
  co_return co_await loop.run(std::move(leftover), ex);
}

}  // namespace wevi_zivara::cloud
