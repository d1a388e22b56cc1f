#pragma once
// The controller's end of the UDP fast path: one connected UDP socket per
// session beside its WebSocket, the receive task that opens the host's
// datagrams (video fragments, parity, retransmissions, audio, echoes), the
// keep-alive task that opens the path and keeps it open, re-binding when it
// goes quiet, and the keyframe kick of a subscription that sees no picture.
//
// When the session's WebSocket itself runs over the reliable UDP stream,
// the path shares the stream's socket and peer: the stream's receive task
// is that socket's only reader and hands the path's datagrams over through
// its fast channel, which the receive task reads instead of a socket.
//
// The endpoint is shared by the client (`udp_fast`) and the tasks. Its
// socket sits behind a readers-writer lock that is held only to copy or swap
// the shared handle; a replaced socket closes when its last user lets go.
// Every send is one non-blocking datagram: a full socket drops it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/client/session_time.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/udp_fast/reassembler.hpp"
#include "zivara/udp_fast/relay_bind.hpp"
#include "zivara/udp_stream/client.hpp"
#include "zivara/ws/meter.hpp"

namespace wevi_zivara::client {

class WrpZivaraClient;

inline constexpr std::size_t kUdpReceiveBuffer = 2048;
inline constexpr std::size_t kUdpDatagramsPerWake = 32;
inline constexpr std::chrono::milliseconds kUdpNackPeriod{14};
inline constexpr std::chrono::seconds kUdpReceiveWait{2};
inline constexpr std::chrono::milliseconds kUdpPathSilence{4500};
inline constexpr std::chrono::milliseconds kUdpKeyframeSpacing{180};
inline constexpr std::chrono::milliseconds kUdpPingPeriod{1600};
inline constexpr std::chrono::milliseconds kKeyframeKickPeriod{330};
inline constexpr std::uint32_t kKeyframeKicksPerSubscription = 5;
inline constexpr std::uint32_t kUdpMaxRttMs = 5000;
// Input takes the fast path only while the host was heard this recently.
inline constexpr std::chrono::milliseconds kUdpInputFreshness{1000};
inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

// A connected, non-blocking UDP socket and how its local address was chosen.
struct BoundUdpSocket {
  std::shared_ptr<asio::ip::udp::socket> socket;
  bool bound_to_physical_nic = false;
};
using SharedUdpSocket = std::shared_ptr<const BoundUdpSocket>;

// One non-blocking send on the connected socket; false when it would block
// or failed.
bool send_udp_now(const BoundUdpSocket& s, std::span<const std::uint8_t> datagram);

struct UdpFastEndpoint {
  UdpFastEndpoint(asio::any_io_executor ex, asio::ip::udp::endpoint peer, std::shared_ptr<udp_fast::WrpUdpCipher> c,
                  BoundUdpSocket first, std::shared_ptr<ws::RelayByteMeter> meter);

  const asio::any_io_executor executor;  // where re-bound sockets are registered
  const asio::ip::udp::endpoint host_udp_addr;
  const std::shared_ptr<udp_fast::WrpUdpCipher> cipher;
  rt::SharedGuarded<SharedUdpSocket> socket{"udp fast socket"};
  const std::shared_ptr<ws::RelayByteMeter> relay_meter;
  // Client clock time (steady nanoseconds) of the newest datagram that
  // opened; INT64_MIN before the first.
  std::atomic<std::int64_t> last_valid_rx_ns{INT64_MIN};

  // The current socket; none when the lock is poisoned.
  std::optional<SharedUdpSocket> current() const;
  // Replaces the socket and bumps the generation; false (nothing changed)
  // when the lock is poisoned.
  bool swap_socket(BoundUdpSocket next);
  void bump_generation();
  rt::WatchReceiver<std::uint64_t> generation() const { return generation_tx_.subscribe(); }
  // Seals and sends one datagram now; adds it to the meter's sent bytes.
  bool seal_and_send(const BoundUdpSocket& s, std::uint8_t type, std::span<const std::uint8_t> plaintext);
  void count_sent(std::size_t n) const;

 private:
  std::mutex generation_mutex_;
  std::uint64_t generation_ = 0;
  rt::WatchSender<std::uint64_t> generation_tx_;
};

// The local address choice and the bound, connected socket; none when the
// socket cannot be made or connected. IPv6 peers get the unspecified address.
std::optional<BoundUdpSocket> bind_connected_client_udp_socket_with_mode(asio::any_io_executor ex,
                                                                         const asio::ip::udp::endpoint& peer,
                                                                         bool prefer_physical_nic);

// The fast path of a session whose WebSocket runs over the reliable UDP
// stream: the stream's socket (connected to its peer, not bound to a
// physical interface) and peer, and the stream's fast channel. The channel
// is taken once; a later call on the same transport gets none, and that
// session has no fast path (nothing else may read the stream's socket).
struct StreamUdpPath {
  std::shared_ptr<UdpFastEndpoint> endpoint;
  udp_stream::FastReceiver fast_rx;
};
std::optional<StreamUdpPath> share_stream_udp_path(asio::any_io_executor ex,
                                                   udp_stream::SharedClientUdpTransport& transport,
                                                   std::shared_ptr<udp_fast::WrpUdpCipher> cipher,
                                                   std::shared_ptr<ws::RelayByteMeter> meter);

// The per-datagram work of the receive task, apart from its waits: time
// comes in as `now`, sends go to the socket given, the client is the
// session's (alive for the call).
class UdpDatagramHandler {
 public:
  UdpDatagramHandler(UdpFastEndpoint& endpoint, const SessionTime& time, bool relay_lanes_mode,
                     std::uint64_t reset_epoch, rt::MonoTime start);

  // One datagram, opened in place (so `d` is changed).
  void handle(WrpZivaraClient& client, std::span<std::uint8_t> d, rt::MonoTime now, const BoundUdpSocket& socket);
  // The NACK timer's work: tail-loss NACKs for the partial frames.
  void nack_tick(WrpZivaraClient& client, rt::MonoTime now, const BoundUdpSocket& socket);
  bool has_partial_frames() const { return !reassembler_.partial_frames().empty(); }
  void mark_path_down(WrpZivaraClient& client);
  rt::MonoTime last_rx() const { return last_rx_; }

 private:
  void send_nacks(const std::vector<udp_fast::NackEntry>& nacks, const BoundUdpSocket& socket);
  void publish_reassembling_seq(WrpZivaraClient& client);
  void on_echo(WrpZivaraClient& client, std::span<const std::uint8_t> plaintext, rt::MonoTime now);
  void on_video(WrpZivaraClient& client, std::uint8_t type, std::span<const std::uint8_t> plaintext, rt::MonoTime now,
                const BoundUdpSocket& socket);

  UdpFastEndpoint& ep_;
  const SessionTime& time_;
  const bool relay_lanes_mode_;
  udp_fast::UdpVideoReassembler reassembler_;
  std::uint64_t last_epoch_;
  rt::MonoTime last_rx_;
  rt::MonoTime last_keyframe_request_;
};

// 9-byte ping plaintext: milliseconds since the session start, flag.
std::array<std::uint8_t, 9> udp_ping_plaintext(const SessionTime& time, rt::MonoTime now, bool flag);

struct UdpKeepaliveOptions {
  bool opening_burst = false;
  std::optional<udp_fast::BindTag> relay_bind;
  bool fallback_rebind = false;
};

// Reads the endpoint's socket, or `fast_rx` when given (the path shares the
// reliable stream's socket); a closed `fast_rx` ends the task.
asio::awaitable<void> udp_receive_task(std::weak_ptr<WrpZivaraClient> client, std::shared_ptr<UdpFastEndpoint> ep,
                                       std::shared_ptr<SessionTime> time, rt::WatchReceiver<bool> shutdown,
                                       rt::WatchReceiver<std::uint64_t> generation, bool relay_lanes_mode,
                                       std::optional<udp_stream::FastReceiver> fast_rx = std::nullopt);
asio::awaitable<void> udp_keepalive_task(std::weak_ptr<WrpZivaraClient> client, std::shared_ptr<UdpFastEndpoint> ep,
                                         std::shared_ptr<SessionTime> time, rt::WatchReceiver<bool> shutdown,
                                         rt::WatchReceiver<std::uint64_t> generation, UdpKeepaliveOptions options);
// While a subscribed stream shows no picture and the path is inactive: a
// key-frame request (flags 2) every 330 ms from the second tick, at most 5
// per subscription.
asio::awaitable<void> keyframe_kick_task(std::weak_ptr<WrpZivaraClient> client, rt::WatchReceiver<bool> shutdown);

}  // namespace wevi_zivara::client
