#include "zivara/server/tunnel_link.hpp"

#include "zivara/server/arms.hpp"

namespace wevi_zivara::server {

namespace {

class BackendPolicy final : public tunnel::HostPolicy {
 public:
  explicit BackendPolicy(HostBackendHandle b) : b_(std::move(b)) {}
  bool allows_zivara_terminal() override { return b_->allows_zivara_terminal(); }
  std::string tcp_tunnel_scope() override { return b_->tcp_tunnel_scope(); }
  LockState query_host_lock_state(std::string_view target_id) override {
    const auto l = b_->query_host_lock_state(target_id);
    // No user logged in refuses as a locked host does.
    return {l.known, l.locked};
  }
  std::optional<std::string> check_mcp_permission(bool mcp_origin, std::string_view scope) override {
    auto r = b_->check_mcp_permission(mcp_origin, scope);
    if (r) return std::nullopt;
    return r.error();
  }
  std::optional<std::string> check_controller_scope(std::string_view controller, std::string_view scope) override {
    std::optional<std::string_view> key;
    if (!controller.empty()) key = controller;
    auto r = b_->check_controller_scope(key, scope);
    if (r) return std::nullopt;
    return r.error();
  }
  void on_security_event(std::string_view event, std::string_view session_id, std::string_view detail) override {
    b_->on_security_event(event, session_id, detail);
  }

 private:
  HostBackendHandle b_;
};

class ControlSink final : public tunnel::HostSink {
 public:
  explicit ControlSink(std::shared_ptr<SenderLink> link) : link_(std::move(link)) {}
  bool send_event(const wevi_proto::WrpRpcMessage& event, std::optional<std::uint64_t> req_id,
                  tunnel::SentFn on_sent) override {
    return link_->queue(CtrlJson{wevi_proto::serialize_rpc_reply(event, req_id), std::move(on_sent)});
  }
  bool send_text(std::string reply_text) override { return link_->queue(CtrlJson{std::move(reply_text)}); }
  bool send_packet(tunnel::Bytes packet) override { return link_->queue(CtrlPacket{std::move(packet)}); }

 private:
  std::shared_ptr<SenderLink> link_;
};

}  // namespace

std::shared_ptr<tunnel::HostTunnelSession> make_session_tunnels(asio::any_io_executor ex, const HostSession& s,
                                                                std::shared_ptr<SenderLink> link) {
  tunnel::HostTunnelContext ctx{
      ex, std::make_shared<BackendPolicy>(s.backend), std::make_shared<ControlSink>(std::move(link)), {}};
  ctx.session.session_id = s.session_id;
  ctx.session.controller = s.controller_pubkey_hex.value_or("");
  ctx.session.e2ee_established = s.e2ee_ready();
  ctx.session.host_lock_verified = [unlocked = s.arms.terminal_unlocked_shared] { return unlocked->load(); };
  return std::make_shared<tunnel::HostTunnelSession>(std::move(ctx));
}

// Without tunnels (a dispatcher outside a session loop) the requests fall
// through to the unsupported answer.
ArmResult handle_tunnel_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (s.arms.tunnels && s.arms.tunnels->handle_request(req, req_id)) co_return RpcOutcome{};
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
