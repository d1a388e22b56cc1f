#pragma once
// A stand-in for the session layer: joins one host's tunnels and one
// controller's tunnels in process. Requests travel as request texts with
// numbers, replies and events as event texts, packets as bytes, each
// direction in order. Ending it ends the session on both sides.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "proto/request/request.hpp"
#include "zivara/tunnel/client_tunnels.hpp"
#include "zivara/tunnel/host_session.hpp"

namespace wevi_test {

class SessionPipe : public std::enable_shared_from_this<SessionPipe> {
 public:
  static std::shared_ptr<SessionPipe> create(asio::any_io_executor ex, wevi_zivara::tunnel::HostTunnelContext host);
  ~SessionPipe();

  wevi_zivara::tunnel::ClientTunnels& client() { return *client_; }
  std::shared_ptr<wevi_zivara::tunnel::ClientTunnels> client_ptr() { return client_; }
  wevi_zivara::tunnel::HostTunnelSession& host() { return *host_; }
  // Counts of what the session took, for checks on the traffic itself.
  std::uint64_t host_packets_sent() const { return host_packets_->load(); }
  std::uint64_t client_requests_sent() const { return client_requests_->load(); }

  void end_session();

  struct Item {
    std::variant<std::string, wevi_proto::wire::Bytes> body;
    wevi_zivara::tunnel::SentFn on_sent;
  };
  class Queue;
  class Port;
  class Sink;

 private:
  SessionPipe(asio::any_io_executor ex);
  void deliver_to_host(Item& item);
  void deliver_to_client(Item& item);

  asio::any_io_executor ex_;
  std::shared_ptr<Queue> to_host_, to_client_;
  std::shared_ptr<Port> port_;
  std::shared_ptr<wevi_zivara::tunnel::ClientTunnels> client_;
  std::unique_ptr<wevi_zivara::tunnel::HostTunnelSession> host_;
  std::mutex host_mutex_;
  // Shared with the sink and the port, which the tunnels' tasks may keep
  // alive a little longer than the pipe.
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  Counter host_packets_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Counter client_requests_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> ended_{false};
};

}  // namespace wevi_test
