#pragma once
// The host's loopback tunnels of one session: short exchanges with a TCP
// service on 127.0.0.1 (port 1024 or higher) through JSON requests, at most
// 8 per session, each ended by its time-to-live at the latest.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "proto/request/exec_params.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/tunnel/host_tcp.hpp"

namespace wevi_zivara::tunnel {

inline constexpr std::size_t kMaxLoopbackTunnels = 8;
// A tunnel's reader pauses while more than this many bytes of its events
// wait unsent on the control channel.
inline constexpr std::uint64_t kLoopbackUnsentLimit = 1'048'576;

struct HostLoopbackTunnelHandle;

class HostLoopbackTunnels : public std::enable_shared_from_this<HostLoopbackTunnels> {
 public:
  static std::shared_ptr<HostLoopbackTunnels> create(HostTunnelContext context);

  // Checks and connects (up to 3 s) on a task of its own; answers by the sink.
  void handle_open(const wevi_proto::request::OpenLoopbackTunnel& request, std::optional<std::uint64_t> req_id);
  void handle_write(const wevi_proto::request::LoopbackTunnelWrite& request, std::optional<std::uint64_t> req_id);
  void handle_close(const wevi_proto::request::CloseLoopbackTunnel& request, std::optional<std::uint64_t> req_id);
  // The session ended: every tunnel removed and its tasks aborted.
  void close_all();
  std::size_t size() const;

 private:
  explicit HostLoopbackTunnels(HostTunnelContext context) : context_(std::move(context)) {}
  asio::awaitable<void> open_task(wevi_proto::request::OpenLoopbackTunnel request, std::optional<std::uint64_t> req_id);

  HostTunnelContext context_;
  std::atomic<bool> closing_{false};
  rt::Guarded<std::map<std::string, std::shared_ptr<HostLoopbackTunnelHandle>>> table_{"loopback tunnel table lock"};
};

class HostSessionLoopbackTunnelsGuard {
 public:
  explicit HostSessionLoopbackTunnelsGuard(std::shared_ptr<HostLoopbackTunnels> t) : t_(std::move(t)) {}
  HostSessionLoopbackTunnelsGuard(const HostSessionLoopbackTunnelsGuard&) = delete;
  HostSessionLoopbackTunnelsGuard& operator=(const HostSessionLoopbackTunnelsGuard&) = delete;
  ~HostSessionLoopbackTunnelsGuard() { t_->close_all(); }

 private:
  std::shared_ptr<HostLoopbackTunnels> t_;
};

// 1..64 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_tunnel_id(std::string_view id);

}  // namespace wevi_zivara::tunnel
