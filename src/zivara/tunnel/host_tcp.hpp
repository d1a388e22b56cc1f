#pragma once
// The host's TCP tunnels of one session: the request that opens one (checks,
// name lookup, target rules, dial), the table of streams (at most 64), the
// bridge between each dialled connection and the session's tunnel packets
// under credit flow control, and the guard that ends them all with the
// session.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "proto/request/exec_params.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/tunnel/interfaces.hpp"
#include "zivara/tunnel/stream_core.hpp"

namespace wevi_zivara::tunnel {

// What every tunnel of one host session works with.
struct HostTunnelContext {
  asio::any_io_executor executor;
  std::shared_ptr<HostPolicy> policy;
  std::shared_ptr<HostSink> sink;
  HostSessionInfo session;
  std::shared_ptr<HostDialer> dialer = system_dialer();
};

struct TunnelRefusal {
  std::string code;
  std::string message;
};

struct HostTunnelStream;
class HostSessionTcpTunnels;

// One reserved dial slot; releasing it (or dropping it unreleased) gives the
// slot back once.
class HostDialSlotReservation {
 public:
  explicit HostDialSlotReservation(std::shared_ptr<HostSessionTcpTunnels> table) : table_(std::move(table)) {}
  HostDialSlotReservation(HostDialSlotReservation&& o) noexcept : table_(std::move(o.table_)) {}
  HostDialSlotReservation& operator=(HostDialSlotReservation&&) = delete;
  ~HostDialSlotReservation() { release(); }
  void release();

 private:
  std::shared_ptr<HostSessionTcpTunnels> table_;
};

class HostSessionTcpTunnels : public std::enable_shared_from_this<HostSessionTcpTunnels> {
 public:
  static std::shared_ptr<HostSessionTcpTunnels> create(HostTunnelContext context);

  // `open_tcp_tunnel`: refuses at once with an error event, or starts a dial
  // task that answers later.
  void handle_open(const wevi_proto::request::OpenTcpTunnel& request, std::optional<std::uint64_t> req_id);
  std::expected<HostDialSlotReservation, TunnelRefusal> try_reserve_dial(std::uint32_t stream_id);

  void handle_inbound_ack(std::uint32_t stream_id, std::uint32_t amount);
  void handle_inbound_data(std::uint32_t stream_id, ByteView bytes);
  void handle_inbound_close(std::uint32_t stream_id, std::uint8_t flags);

  // The session ended: no new dial or stream, every dial and bridge aborted,
  // nothing sent.
  void close_all();

  std::size_t stream_count() const;
  std::optional<StreamWindow> stream_window(std::uint32_t stream_id) const;
  std::uint64_t pending_dials() const { return pending_dials_.load(); }
  std::size_t dial_task_count() const;
  const HostTunnelContext& context() const { return context_; }

 private:
  friend class HostDialSlotReservation;
  friend struct HostTunnelAccess;
  explicit HostSessionTcpTunnels(HostTunnelContext context);

  HostTunnelContext context_;
  std::atomic<std::uint64_t> pending_dials_{0};
  std::atomic<std::uint64_t> next_task_{0};
  std::atomic<bool> closing_{false};
  rt::Guarded<std::map<std::uint64_t, std::shared_ptr<TaskHandle>>> dial_tasks_{"dial task lock"};
  StreamTable<HostTunnelStream> streams_{"tunnel table lock"};
};

// Ends the session's TCP tunnels when the session loop drops it.
class HostSessionTcpTunnelsGuard {
 public:
  explicit HostSessionTcpTunnelsGuard(std::shared_ptr<HostSessionTcpTunnels> t) : t_(std::move(t)) {}
  HostSessionTcpTunnelsGuard(const HostSessionTcpTunnelsGuard&) = delete;
  HostSessionTcpTunnelsGuard& operator=(const HostSessionTcpTunnelsGuard&) = delete;
  ~HostSessionTcpTunnelsGuard() { t_->close_all(); }

 private:
  std::shared_ptr<HostSessionTcpTunnels> t_;
};

// "1.2.3.4:80" or "[::1]:80".
std::string socket_addr_text(const asio::ip::tcp::endpoint& ep);

}  // namespace wevi_zivara::tunnel
