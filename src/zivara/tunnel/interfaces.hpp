#pragma once
// The narrow interfaces through which the session layer drives the tunnels.
//
// Host side: `HostPolicy` (the host backend's answers on tunnels), `HostSink`
// (the session's control channel) and `HostSessionInfo` (what the session
// knows of itself). `HostDialer` resolves and connects; tests inject one.
// Controller side: `ClientPort` (the connected client's requests, queues and
// session state).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/event/message.hpp"
#include "proto/request/request.hpp"
#include "proto/wire/bytes.hpp"
#include "zivara/rt/io_error.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::tunnel {

using wevi_proto::wire::Bytes;
using wevi_proto::wire::ByteView;

class HostPolicy {
 public:
  struct LockState {
    bool allowed = true;
    bool locked = false;
  };
  virtual ~HostPolicy() = default;
  virtual bool allows_zivara_terminal() = 0;
  // "disabled", "loopback_only" or "routable"; by default remote terminals
  // and tunnels are switched on and off together.
  virtual std::string tcp_tunnel_scope() { return allows_zivara_terminal() ? "routable" : "disabled"; }
  virtual LockState query_host_lock_state(std::string_view target_id) = 0;
  // None when allowed, else the refusal text.
  virtual std::optional<std::string> check_mcp_permission(bool mcp_origin, std::string_view scope) = 0;
  virtual std::optional<std::string> check_controller_scope(std::string_view controller, std::string_view scope) = 0;
  virtual void on_security_event(std::string_view event, std::string_view session_id, std::string_view detail) = 0;
};

struct HostSessionInfo {
  std::string session_id;
  std::string controller;
  bool e2ee_established = false;
  // Whether the session has passed the host-lock verification (it may pass
  // later in the session, so it is asked each time).
  std::function<bool()> host_lock_verified = [] { return false; };
};

// Runs once the item it came with has been sent to the controller.
using SentFn = std::function<void()>;

// The session's control channel: one first-in first-out queue. Every call
// answers false once the session has ended (the item is then dropped).
class HostSink {
 public:
  virtual ~HostSink() = default;
  virtual bool send_event(const wevi_proto::WrpRpcMessage& event, std::optional<std::uint64_t> req_id,
                          SentFn on_sent = {}) = 0;
  virtual bool send_text(std::string reply_text) = 0;
  virtual bool send_packet(Bytes packet) = 0;
};

// Answers request `req_id` with an `error` event.
inline void send_error(HostSink& sink, std::optional<std::uint64_t> req_id, std::string code, std::string message) {
  sink.send_event(wevi_proto::WrpRpcMessage(wevi_proto::event::Error{std::move(code), std::move(message)}), req_id);
}

// Name lookup and connection for the host's dials; the callers bound both.
class HostDialer {
 public:
  virtual ~HostDialer() = default;
  virtual asio::awaitable<rt::IoResult<std::vector<asio::ip::tcp::endpoint>>> resolve(std::string name,
                                                                                      std::uint16_t port) = 0;
  virtual asio::awaitable<rt::IoResult<asio::ip::tcp::socket>> connect(asio::ip::tcp::endpoint endpoint) = 0;
};
// The system resolver and plain TCP connects.
std::shared_ptr<HostDialer> system_dialer();

// What the controller's tunnels use of the connected client.
class ClientPort {
 public:
  virtual ~ClientPort() = default;
  // The reply matched by request number, or the call's error text.
  virtual asio::awaitable<std::expected<wevi_proto::WrpRpcMessage, std::string>> call_rpc(
      const wevi_proto::WrpRpcRequest& request, std::uint64_t timeout_secs) = 0;
  // Requests, tunnel data and close packets share the outbound queue; credit
  // acknowledgements take the input queue. False once the writer has ended.
  virtual bool send_outbound(Bytes packet) = 0;
  virtual bool send_input(Bytes packet) = 0;
  virtual bool connected() const = 0;
  virtual bool e2ee() const = 0;
  virtual std::string host_id() const = 0;
  virtual std::vector<std::string> cached_target_ids() const = 0;
  // False while the session runs, true once it has ended.
  virtual rt::WatchReceiver<bool> session_ended() const = 0;
};

}  // namespace wevi_zivara::tunnel
