// Opened records from a host into a live client's routing, with 0, 1 or 3
// calls waiting. First byte: bits 0-1 the number of waiters (0, 1, 3),
// then records of [kind (1 JSON, 2 packet), length u16 LE, bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/fuzz_target.hpp"
#include "zivara/client/client.hpp"

namespace fuzz_client_inbound {

namespace cl = wevi_zivara::client;

namespace {

asio::awaitable<void> one_call(std::shared_ptr<cl::WrpZivaraClient> c) {
  (void)co_await c->call_rpc(wevi_proto::WrpRpcRequest(wevi_proto::request::ListTargets{}), 60);
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_client_inbound)(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  auto ex = io.get_executor();
  auto [packet_tx, q1] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(ex);
  auto [request_tx, q2] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(ex);
  auto [shutdown_tx, shutdown_rx] = wevi_zivara::rt::make_watch<bool>(false);
  auto client =
      std::make_shared<cl::WrpZivaraClient>(cl::ClientIdentity{}, std::vector<wevi_proto::ZivaraTargetSummary>{},
                                            std::move(packet_tx), std::move(request_tx), std::move(shutdown_tx));
  static constexpr int kWaiters[] = {0, 1, 3, 1};
  for (int i = 0; i < kWaiters[data[0] & 3]; ++i) asio::co_spawn(io, one_call(client), asio::detached);
  io.poll();
  std::size_t pos = 1;
  while (pos + 3 <= size) {
    const std::uint8_t kind = data[pos];
    const std::size_t len = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    const std::span<const std::uint8_t> body(data + pos + 3, len);
    pos += 3 + len;
    if (kind == 1)
      client->route_inbound_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    else if (kind == 2)
      client->route_inbound_packet(body);
    io.poll();
  }
  auto bytes = client->terminal_output.with([](auto& s) { return s.total_bytes(); }).value_or(0);
  auto tunnels = client->loopback_tunnel_inbox.with([](auto& in) { return in.ids.size(); }).value_or(0);
  if (bytes > cl::TerminalOutputStore::kTotalBytes || tunnels > cl::LoopbackInbox::kMaxTunnels) std::abort();
  client->disconnect();
  io.run();
  return 0;
}

}  // namespace fuzz_client_inbound
