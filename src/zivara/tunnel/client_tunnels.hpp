#pragma once
// The controller's side of a session's tunnels: local port forwards (at most
// 16, each a loopback listener), their tunnel streams (at most 64 per
// client) under credit flow control, the handlers for the host's tunnel
// packets, and the bytes received on loopback tunnels this client opened.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "proto/event/pairing.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/tunnel/interfaces.hpp"
#include "zivara/tunnel/stream_core.hpp"

namespace wevi_zivara::tunnel {

inline constexpr std::size_t kMaxForwards = 16;

struct LocalPortForwardInfo {
  std::string tunnel_id;
  std::string host_id;
  std::string target_id;
  std::string local_addr;
  std::uint16_t local_port = 0;
  std::string zivara_host;
  std::uint16_t zivara_port = 0;
  std::optional<std::string> label;
  std::uint64_t active_streams = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;
};
nlohmann::json to_json(const LocalPortForwardInfo& info);

struct LocalForwardState {
  std::string tunnel_id, host_id, target_id, local_addr, zivara_host;
  std::uint16_t local_port = 0, zivara_port = 0;
  std::optional<std::string> label;
  bool mcp_origin = false;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;
  rt::WatchSender<bool> shutdown_tx;
  rt::WatchReceiver<bool> shutdown_rx;
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint64_t> active_streams{0}, total_connections{0}, bytes_tx{0}, bytes_rx{0};
  rt::Guarded<std::vector<std::uint32_t>> stream_ids{"forward stream list lock"};

  LocalForwardState();
  void set_shutdown();
  LocalPortForwardInfo snapshot() const;
};

// Accepts 127.0.0.0/8, ::1, ::ffff:127.x.y.z, "localhost" and blank (as
// 127.0.0.1); anything else gets the bind_ip error text.
std::expected<asio::ip::address, std::string> parse_loopback_forward_bind_ip(std::string_view text);

struct ClientTunnelStream;

// What a loopback tunnel of this client has received so far.
struct LoopbackInboxTake {
  std::vector<std::uint8_t> bytes;
  bool ended = false;  // end of input or close reported by the host
};

class ClientTunnels : public std::enable_shared_from_this<ClientTunnels> {
 public:
  static std::shared_ptr<ClientTunnels> create(asio::any_io_executor executor, std::shared_ptr<ClientPort> port);

  std::expected<LocalPortForwardInfo, std::string> open_local_port_forward_with_origin(
      std::string_view target_id, std::string_view bind_ip, std::uint16_t local_port, std::string_view zivara_host,
      std::uint16_t zivara_port, std::optional<std::string> label, std::optional<std::uint64_t> ttl_secs,
      bool mcp_origin);
  std::size_t close_local_port_forward(std::optional<std::string_view> tunnel_id);
  std::vector<LocalPortForwardInfo> list_local_port_forwards() const;
  std::size_t prune_closed_or_expired_local_forwards(std::uint64_t now_ms);

  void handle_inbound_tunnel_ack(std::uint32_t stream_id, std::uint32_t amount);
  void handle_inbound_tunnel_data(std::uint32_t stream_id, ByteView payload);
  void handle_inbound_tunnel_close(std::uint32_t stream_id, std::uint8_t flags);
  // The reader task's entry: decodes 0x30..0x32; true for a tunnel packet.
  bool handle_packet(ByteView packet);
  // Loopback tunnel events without a request number (data and close).
  void handle_event(const wevi_proto::WrpRpcMessage& message);

  void abort_all_tunnel_streams();
  // The session ended: every forward closed (no packets), every stream aborted.
  void on_session_end();

  // Loopback tunnels this client opened: only those keep received bytes.
  void loopback_expect(const std::string& tunnel_id);
  std::expected<LoopbackInboxTake, std::string> loopback_take(const std::string& tunnel_id);
  void loopback_forget(const std::string& tunnel_id);

  std::size_t stream_count() const;
  std::optional<StreamWindow> stream_window(std::uint32_t stream_id) const;
  ClientPort& port() { return *port_; }
  asio::any_io_executor executor() const { return executor_; }

 private:
  friend struct ClientTunnelAccess;
  ClientTunnels(asio::any_io_executor executor, std::shared_ptr<ClientPort> port)
      : executor_(std::move(executor)), port_(std::move(port)) {}
  void close_forward_state_streams(LocalForwardState& forward);
  std::uint32_t next_stream_id();

  asio::any_io_executor executor_;
  std::shared_ptr<ClientPort> port_;
  std::atomic<std::uint32_t> next_stream_id_{1};
  rt::Guarded<std::map<std::string, std::shared_ptr<LocalForwardState>>> forwards_{"forward table lock"};
  StreamTable<ClientTunnelStream> streams_{"tunnel table lock"};
  struct Inbox {
    wevi_proto::event::LoopbackReceiveBuffers buffers;
    std::set<std::string, std::less<>> opened;
    std::set<std::string, std::less<>> ended;
  };
  rt::Guarded<Inbox> inbox_{"loopback receive buffers lock"};
};

}  // namespace wevi_zivara::tunnel
