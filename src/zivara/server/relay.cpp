#include "zivara/server/relay.hpp"

#include <asio/this_coro.hpp>
#include "proto/cloud/relay_session.hpp"
#include "proto/json/record.hpp"

#include "zivara/rt/timeout.hpp"
#include "zivara/server/session.hpp"
#include "zivara/server/strand.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::server {

namespace {

asio::awaitable<std::expected<void, std::string>> run_relay_session(std::string relay_url, HostBackendHandle backend,
                                                                    std::optional<rt::WatchSender<bool>> paired_notify,
                                                                    RelaySessionOptions options) {
  // Made before it is awaited: g++ 12 destroys the temporaries of a call inside a co_await twice.
  auto dial = ws::client_ws_connect_with_caps(relay_url, "/",
                                              options.dial_env ? *options.dial_env : ws::ClientEnv::production());
  auto dialed = co_await rt::with_timeout(std::move(dial), kRelayDialLimit);
  if (!dialed) co_return std::unexpected(std::string("failed to dial relay tunnel: relay dial timed out"));
  if (!*dialed) co_return std::unexpected("failed to dial relay tunnel: " + dialed->error().message);
  auto& conn = **dialed;

  SessionInputs in;
  in.backend = backend;
  in.guard = AuthBruteForceGuard::for_backend(*backend);
  in.limits = PreAuthLimits::for_host_id(backend->host_identity().host_id);
  in.clock = options.clock;
  in.initial_bytes = std::move(conn.leftover);
  in.link_relayed = true;
  in.self_hosted_relay = options.self_hosted_relay;
  in.paired_notify = std::move(paired_notify);
  in.stop_signal = options.stop_signal;
  in.relay_url = relay_url;
  if (conn.relay_caps) {
    if (auto caps = wevi_proto::json::read_text<wevi_proto::cloud::RelayTransportCapabilities>(*conn.relay_caps))
      in.relay_caps = std::move(*caps);
  }
  // The relay's UDP side; a relay without one leaves the session on its WebSocket.
  auto env = options.udp_env.value_or(udp_fast::MuxEnv::process()).with_defaults();
  if (env.profile().enable_relay_udp) {
    const auto ex = co_await asio::this_coro::executor;
    auto connect = udp_fast::HostUdpMux::connect_relay_outbound(ex, relay_url, env);
    in.udp_mux = co_await std::move(connect);
  }
  auto udp_mux = in.udp_mux;
  auto ended = co_await serve_wrp_ws_stream(std::move(conn.stream), std::move(in));
  if (udp_mux) udp_mux->stop();
  if (!ended) co_return std::unexpected("relay WRP session ended: " + ended.error().message);
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> connect_host_to_relay_ws_with_paired_notify(
    std::string relay_url, HostBackendHandle backend, std::optional<rt::WatchSender<bool>> paired_notify,
    RelaySessionOptions options) {
  // The dial races its steps against timers like the session does: the
  // whole relay session runs on one strand, even when started on a
  // multi-threaded executor.
  co_return co_await run_on_strand(
      run_relay_session(std::move(relay_url), std::move(backend), std::move(paired_notify), options));
}

}  // namespace wevi_zivara::server
