// The session's local port forwards: the client as the tunnels' port, and the
// forward operations over them; the OAuth callback bridge over its loopback
// tunnels.
#include <utility>

#include "zivara/client/client.hpp"
#include "zivara/tunnel/oauth_bridge.hpp"

namespace wevi_zivara::client {

namespace {

// What the tunnels use of their client. It holds the client weakly (the client
// owns the tunnels), so a finished session's client is not kept alive.
class SessionTunnelPort final : public tunnel::ClientPort {
 public:
  explicit SessionTunnelPort(const std::shared_ptr<WrpZivaraClient>& client)
      : client_(client), host_id_(client->identity.host_id), ended_(client->shutdown_signal()) {}

  asio::awaitable<std::expected<wevi_proto::WrpRpcMessage, std::string>> call_rpc(
      const wevi_proto::WrpRpcRequest& request, std::uint64_t timeout_secs) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(std::string(text::kConnectionClosed));
    co_return co_await c->call_rpc(request, timeout_secs);
  }
  bool send_outbound(tunnel::Bytes packet) override {
    auto c = client_.lock();
    return c && c->queue_request_packet(std::move(packet));
  }
  bool send_input(tunnel::Bytes packet) override {
    auto c = client_.lock();
    return c && c->send_packet(std::move(packet));
  }
  bool connected() const override {
    auto c = client_.lock();
    return c && c->is_connected();
  }
  // Our client never runs a session in the clear: the handshake refuses plaintext.
  bool e2ee() const override { return true; }
  std::string host_id() const override { return host_id_; }
  std::vector<std::string> cached_target_ids() const override {
    std::vector<std::string> ids;
    if (auto c = client_.lock())
      for (const auto& t : c->cached_targets()) ids.push_back(t.id);
    return ids;
  }
  rt::WatchReceiver<bool> session_ended() const override { return ended_; }

 private:
  std::weak_ptr<WrpZivaraClient> client_;
  const std::string host_id_;
  rt::WatchReceiver<bool> ended_;
};

constexpr std::string_view kNoTunnels = "SESSION_LOST: remote peer disconnected";

}  // namespace

void attach_session_tunnels(const std::shared_ptr<WrpZivaraClient>& client, asio::any_io_executor executor) {
  client->tunnels = tunnel::ClientTunnels::create(std::move(executor), std::make_shared<SessionTunnelPort>(client));
}

bool WrpZivaraClient::queue_request_packet(std::vector<std::uint8_t> packet) {
  if (!connected_->load()) return false;
  return request_tx_.push(OutboundItem{OutboundItem::Binary{std::move(packet)}});
}

std::expected<tunnel::LocalPortForwardInfo, std::string> WrpZivaraClient::open_local_port_forward_with_origin(
    std::string_view target_id, std::string_view zivara_host, std::uint16_t zivara_port, std::uint16_t local_port,
    std::string_view bind_ip, std::optional<std::string> label, std::optional<std::uint64_t> ttl_secs,
    bool mcp_origin) {
  if (!tunnels) return std::unexpected(std::string(kNoTunnels));
  return tunnels->open_local_port_forward_with_origin(target_id, bind_ip, local_port, zivara_host, zivara_port,
                                                      std::move(label), ttl_secs, mcp_origin);
}

std::vector<tunnel::LocalPortForwardInfo> WrpZivaraClient::list_local_port_forwards() const {
  if (!tunnels) return {};
  return tunnels->list_local_port_forwards();
}

asio::awaitable<std::expected<std::string, std::string>> WrpZivaraClient::bridge_oauth_callback(
    std::string target_id, std::string callback_url) {
  if (!tunnels) co_return std::unexpected(std::string(kNoTunnels));
  auto op = tunnel::bridge_zivara_oauth_callback(tunnels, std::move(target_id), std::move(callback_url));
  co_return co_await std::move(op);
}

std::size_t WrpZivaraClient::close_local_port_forward(std::optional<std::string_view> tunnel_id) {
  if (!tunnels) return 0;
  return tunnels->close_local_port_forward(tunnel_id);
}

}  // namespace wevi_zivara::client
