#pragma once
// One controller session with one host: the shared client object, its two
// outbound queues to the writer task, request numbering and the matching of
// the host's replies to waiting requests, and the stores the reader fills.
//
// A client is built connected by `finalize_connected_session` (session.hpp)
// and never reconnects. The session ends once, by `end_session`: connected
// false, every waiting call failed, true on the shutdown watch.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/event/message.hpp"
#include "proto/event/pairing.hpp"
#include "proto/request/request.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/queue.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::client {

namespace text {
inline constexpr std::string_view kPeerDisconnected = "zivara peer disconnected";
inline constexpr std::string_view kConnectionClosed = "zivara connection closed";
inline constexpr std::string_view kClosedWhileAwaiting = "zivara connection closed while awaiting RPC";
inline constexpr std::string_view kRpcTimedOut = "zivara RPC timed out";
inline constexpr std::string_view kWaitersPoisoned = "rpc_waiters poisoned";
}  // namespace text

// What the writer sends; see writer_task.
struct OutboundItem {
  struct Json {
    std::string text;
  };
  struct Binary {
    std::vector<std::uint8_t> packet;
  };
  struct Pong {
    std::vector<std::uint8_t> payload;
  };
  struct Close {};
  std::variant<Json, Binary, Pong, Close> v;
};

// Event kinds as a bit set (one bit per WrpEvent).
class EventKinds {
 public:
  constexpr EventKinds() = default;
  EventKinds(std::initializer_list<wevi_proto::WrpEvent> kinds) {
    for (auto k : kinds) bits_ |= bit(k);
  }
  bool has(wevi_proto::WrpEvent k) const { return (bits_ & bit(k)) != 0; }

 private:
  static std::uint64_t bit(wevi_proto::WrpEvent k) { return std::uint64_t{1} << static_cast<unsigned>(k); }
  std::uint64_t bits_ = 0;
};

// How one call's reply is recognised. `accepts`: the kinds that may answer
// it without a number (an unnumbered "error" always may), when it is the
// only waiting call. `interim`: numbered kinds that update the caches and
// leave the call waiting for its real answer.
struct CallKinds {
  EventKinds accepts;
  EventKinds interim;
};

struct InputAck {
  std::uint64_t received = 0;
  std::uint32_t seq = 0;
  std::uint8_t kind = 0;
  std::uint16_t value = 0;
};
struct CursorState {
  std::uint16_t x = 0, y = 0;
  std::uint8_t shape = 0;
  bool visible = true;
};
using PipelineTelemetry = std::array<std::uint8_t, 11>;

// Terminal output kept for the terminals the host attached in this session:
// the newest 1,024 chunks per terminal and 64 MiB over all, oldest first out.
class TerminalOutputStore {
 public:
  static constexpr std::size_t kChunksPerTerminal = 1024;
  static constexpr std::size_t kTotalBytes = 64u << 20;
  struct Chunk {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t serial = 0;
  };
  void allow(std::uint16_t term_num) { allowed_.insert(term_num); }
  // False when the terminal was never attached (the bytes are dropped).
  bool store(std::uint16_t term_num, std::uint64_t offset, std::span<const std::uint8_t> data);
  // The chunks of one terminal (removed).
  std::deque<Chunk> take(std::uint16_t term_num);
  std::size_t total_bytes() const { return total_; }
  std::size_t terminals() const { return per_term_.size(); }

 private:
  void drop_front(std::uint16_t term_num);
  std::set<std::uint16_t> allowed_;
  std::map<std::uint16_t, std::deque<Chunk>> per_term_;
  std::deque<std::pair<std::uint16_t, std::uint64_t>> order_;  // (term, serial), stale ones skipped
  std::size_t total_ = 0;
  std::size_t live_chunks_ = 0;
  std::uint64_t next_serial_ = 0;
};

// Loopback tunnel data by tunnel id, for at most 16 ids at a time.
struct LoopbackInbox {
  static constexpr std::size_t kMaxTunnels = 16;
  wevi_proto::event::LoopbackReceiveBuffers buffers;
  std::set<std::string, std::less<>> ids;
  void append(std::string_view id, std::span<const std::uint8_t> bytes);
  std::expected<std::vector<std::uint8_t>, std::string> take(std::string_view id);
};

struct ClientIdentity {
  std::string endpoint_url;
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::optional<std::string> host_identity_pubkey_hex;
  bool trusted_device_enrolled = false;
  bool via_relay = false;
  std::uint8_t relay_kind = 0;
  bool media_lanes_available = false;
  std::uint32_t connect_ms = 0;
};

class WrpZivaraClient {
 public:
  using Waiter = rt::OneshotSender<wevi_proto::WrpRpcMessage>;
  struct WaiterEntry {
    Waiter tx;
    CallKinds kinds;
  };

  WrpZivaraClient(ClientIdentity id, std::vector<wevi_proto::ZivaraTargetSummary> targets,
                  rt::QueueSender<OutboundItem> packet_tx, rt::QueueSender<OutboundItem> request_tx,
                  rt::WatchSender<bool> shutdown_tx);
  WrpZivaraClient(const WrpZivaraClient&) = delete;
  WrpZivaraClient& operator=(const WrpZivaraClient&) = delete;

  // Sends one request and waits at most max(timeout_secs, 1) s for its reply.
  asio::awaitable<std::expected<wevi_proto::WrpRpcMessage, std::string>> call_rpc(wevi_proto::WrpRpcRequest request,
                                                                                  std::uint64_t timeout_secs,
                                                                                  CallKinds kinds = {});
  void disconnect();

  std::vector<wevi_proto::ZivaraTargetSummary> cached_targets() const;
  std::vector<wevi_proto::ZivaraTerminalSummary> cached_terminals() const;
  std::optional<std::string> kicked_by_host_reason() const;
  std::optional<std::pair<std::uint64_t, std::string>> pushed_clipboard() const;
  bool is_connected() const { return connected_->load(); }
  bool was_kicked() const { return kicked_.load(); }
  std::size_t pending_calls() const;
  rt::WatchReceiver<bool> shutdown_signal() const { return shutdown_tx_.subscribe(); }
  // Queue 1: a binary packet for the writer; false when the session is over.
  bool send_packet(std::vector<std::uint8_t> packet);

  // Inbound routing, called by the reader for each opened record.
  void route_inbound_json(std::string_view text);
  void route_inbound_packet(std::span<const std::uint8_t> packet);
  // The one end of the session; `queue_close` asks the writer for a Close frame.
  void end_session(bool queue_close);

  const ClientIdentity identity;
  std::atomic<std::uint32_t> rtt_ms;

  // Stores filled by the reader.
  rt::Guarded<TerminalOutputStore> terminal_output{"terminal_output"};
  rt::Guarded<LoopbackInbox> loopback_tunnel_inbox{"loopback_tunnel_inbox"};
  rt::SharedGuarded<std::optional<InputAck>> latest_input_ack{"latest_input_ack"};
  rt::SharedGuarded<CursorState> cursor_state{"cursor_state"};
  rt::SharedGuarded<PipelineTelemetry> pipeline_telemetry{"pipeline_telemetry", PipelineTelemetry{}};

 private:
  void complete(const wevi_proto::WrpRpcMessage& m, std::optional<std::uint64_t> number);
  void fail_all_waiters();

  std::shared_ptr<std::atomic<bool>> connected_;
  std::atomic<bool> kicked_{false};
  std::atomic<std::uint64_t> next_req_id_{1};
  rt::QueueSender<OutboundItem> packet_tx_;
  rt::QueueSender<OutboundItem> request_tx_;
  rt::WatchSender<bool> shutdown_tx_;
  rt::Guarded<std::map<std::uint64_t, WaiterEntry>> rpc_waiters_{"rpc_waiters"};
  rt::SharedGuarded<wevi_proto::event::HostMirror> mirror_{"host_mirror"};
};

// Where video (0x10) and audio (0x13) packets go. The live media path is
// not part of this client yet: they are dropped here.
void ingest_inbound_media_packet(WrpZivaraClient& client, std::span<const std::uint8_t> packet);

}  // namespace wevi_zivara::client
