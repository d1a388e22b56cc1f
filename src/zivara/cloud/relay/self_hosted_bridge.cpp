#include "zivara/cloud/relay/self_hosted_bridge.hpp"

#include <asio/this_coro.hpp>

#include "proto/signal/envelope.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/client.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::cloud {

using Envelope = wevi_proto::cloud::SignalEnvelope;
using Result = std::expected<void, std::string>;

namespace {

// The broker's answer within the wait; none when there is no live
// connection, it refused the command, or the wait ran out.
asio::awaitable<std::optional<Result>> bridge_by_broker(const SelfHostedBridgeRequest& r) {
  auto broker = active_signal_broker(r.cloud_base, r.access_token);
  if (!broker) co_return std::nullopt;
  auto [tx, rx] = rt::make_oneshot<BridgeReply>(co_await asio::this_coro::executor);
  SignalBrokerCmd cmd{
      SignalBrokerCmd::EphemeralBridge{r.target_device_id, r.session_id, r.relay_ws_url, r.host_token, std::move(tx)}};
  if (!broker->send(std::move(cmd))) co_return std::nullopt;
  // Awaitables are made in statements of their own: g++ 12 destroys the
  // temporaries of a call inside a co_await twice.
  auto wait = rt::with_timeout(rx.receive(), kBridgeBrokerWait);
  auto answer = co_await std::move(wait);
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

asio::awaitable<Result> bridge_by_one_off_connection(const SelfHostedBridgeRequest& r) {
  auto dial = connect_signal_ws(r.cloud_base);
  auto connected = co_await std::move(dial);
  if (!connected) co_return std::unexpected("signal connect failed: " + connected.error().message);
  ws::WsStream& stream = connected->first;
  const std::string messages[] = {
      Envelope(Envelope::AuthenticateSession{r.access_token, r.controller_device_id}).serialize_json(),
      Envelope(Envelope::EphemeralSelfHostedBridge{r.target_device_id, r.session_id, r.relay_ws_url, r.host_token})
          .serialize_json(),
  };
  for (const std::string& text : messages) {
    auto write = ws::write_ws_frame(stream, 1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(written.error().message);
  }
  auto close = ws::write_ws_frame(stream, 8, {}, true);
  auto closed = co_await std::move(close);
  if (!closed) co_return std::unexpected(closed.error().message);
  co_return Result{};
}

}  // namespace

asio::awaitable<Result> bridge_via_self_hosted_signal(SelfHostedBridgeRequest request) {
  auto by_broker = bridge_by_broker(request);
  if (auto answered = co_await std::move(by_broker)) co_return std::move(*answered);
  auto one_off = bridge_by_one_off_connection(request);
  co_return co_await std::move(one_off);
}

}  // namespace wevi_zivara::cloud
