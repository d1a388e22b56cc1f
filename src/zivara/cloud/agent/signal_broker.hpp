#pragma once
// The signal broker: this device's own controller-side requests (hole-punch
// and self-hosted bridge requests) travel over the live signaling connection
// of its mesh agent instead of a connection of their own.
//
// Each connection has a bounded command channel (64 commands; a full
// channel fails the send at once) whose sender is published in
// ACTIVE_SIGNAL_BROKERS under (normalised base, access token) when the cloud
// confirms the registration. Punch-hole answers are routed back by session
// id through the connection's pending table (64 entries, each dropped 10 s
// after its request). A reply channel that closes without a value means no
// answer will come.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/io_error.hpp"
#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/queue.hpp"

namespace wevi_zivara::cloud {

using BridgeReply = std::expected<void, std::string>;
using PunchHoleReply = std::expected<std::vector<std::string>, std::string>;

struct SignalBrokerCmd {
  struct EphemeralBridge {
    std::string target_device_id;
    std::string session_id;
    std::string relay_ws_url;
    std::string host_token;
    rt::OneshotSender<BridgeReply> reply;
  };
  struct PunchHoleRequest {
    std::string target_device_id;
    std::string session_id;
    std::vector<std::string> controller_addrs;
    rt::OneshotSender<PunchHoleReply> reply;
  };
  std::variant<EphemeralBridge, PunchHoleRequest> cmd;
};

inline constexpr std::size_t kBrokerChannelLimit = 64;
inline constexpr std::size_t kPendingPunchLimit = 64;
inline constexpr std::chrono::seconds kPendingPunchLife{10};

// A sending side of one connection's command channel.
class SignalBrokerSender {
 public:
  explicit SignalBrokerSender(rt::QueueSender<SignalBrokerCmd> q) : q_(std::move(q)) {}
  // False (the command and its reply channel dropped) when the connection
  // has ended or the channel is full.
  bool send(SignalBrokerCmd cmd) const { return q_.push_below(std::move(cmd), kBrokerChannelLimit); }
  bool is_closed() const { return q_.is_closed(); }

 private:
  rt::QueueSender<SignalBrokerCmd> q_;
};

using SignalBrokerMap = std::map<std::pair<std::string, std::string>, rt::QueueSender<SignalBrokerCmd>>;
// The process-wide registry, created on first use.
rt::SharedGuarded<SignalBrokerMap>& ACTIVE_SIGNAL_BROKERS();

// Inserts or replaces the entry of (normalised base, token); nothing when
// the registry lock is poisoned.
void publish_signal_broker(std::string_view base, const std::string& token, const rt::QueueSender<SignalBrokerCmd>& tx);
// The live agent's channel for this base and token; none when there is no
// entry, its connection has ended, or the registry lock is poisoned.
std::optional<SignalBrokerSender> active_signal_broker(std::string_view base, std::string_view token);
// Removes every entry (the network transport reset).
void clear_active_signal_brokers();

// Waiting punch-hole requesters of one connection, by session id.
class PendingPunchTable {
 public:
  explicit PendingPunchTable(const rt::Clock& clock) : clock_(clock) {}
  // Replaces (closing) an earlier waiter of the same id. False, with the
  // reply channel closed, when 64 other waiters are pending.
  bool insert(std::string session_id, rt::OneshotSender<PunchHoleReply> reply);
  // Answers and removes the waiter; false when there is none.
  bool answer(const std::string& session_id, PunchHoleReply reply);
  // Drops waiters older than 10 s (their channels close).
  void prune();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    rt::OneshotSender<PunchHoleReply> reply;
    rt::MonoTime since;
  };
  const rt::Clock& clock_;
  std::unordered_map<std::string, Entry> entries_;
};

// Writes one text frame on the connection.
using SignalTextWriter = std::function<asio::awaitable<rt::IoResult<void>>(std::string)>;

enum class BrokerOutcome { go_on, end_session };

// Runs one command on the connection: writes its message; a failed write
// answers the requester and ends the session.
asio::awaitable<BrokerOutcome> execute_broker_cmd(SignalBrokerCmd cmd, PendingPunchTable& pending,
                                                  const SignalTextWriter& write);

}  // namespace wevi_zivara::cloud
