#pragma once
// The host UDP multiplexer: one UDP socket (or an IPv4 and an IPv6 one on
// the same port) carrying every session's fast-path datagrams, STUN answers
// and reliable-stream segments. A receive loop per socket sorts what
// arrives, answers pings, serves NACKs from the session's sent-frame cache,
// forwards control packets and follows the controller's address; session
// handles send video, audio and the rest to the controller's current
// address.
//
// Locks: the session table, each slot's retransmission state and each
// slot's peer are separate and never held together, nor across a send or a
// wait. `stop()` ends the loops and the multiplexer's own tasks and closes
// the sockets; sends after it fail.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "proto/policy/net_profile.hpp"
#include "zivara/preflight/stun_message.hpp"
#include "zivara/preflight/udp_preflight.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/io_error.hpp"
#include "zivara/udp_fast/datagram.hpp"
#include "zivara/udp_fast/rtx_cache.hpp"
#include "zivara/ws/meter.hpp"

namespace wevi_zivara::udp_fast {

using asio::ip::udp;
class HostUdpMux;

// The process-wide slot of the host's directly bound multiplexer, read by
// hole punching and WAN discovery. Holds no ownership.
class ActiveMuxSlot {
 public:
  void set(const std::shared_ptr<HostUdpMux>& mux);
  // None when empty, gone or the lock is unusable.
  std::shared_ptr<HostUdpMux> get() const;

 private:
  rt::SharedGuarded<std::weak_ptr<HostUdpMux>> slot_{"active UDP multiplexer lock"};
};
ActiveMuxSlot& process_active_host_udp_mux();

// What a multiplexer takes from its surroundings; the defaults are the
// process's own (system clock, active network profile, cached UDP
// preflight, shared blocking pool, the process-wide active slot).
struct MuxEnv {
  const rt::Clock* clock = nullptr;
  std::function<wevi_proto::policy::DynamicNetworkProfile()> profile;
  std::function<preflight::UdpPreflightReport()> preflight;
  rt::BlockingPool* blocking = nullptr;
  ActiveMuxSlot* active_slot = nullptr;
  // Reliable-stream segments (types 16 to 21): datagram, source, the socket
  // it came in on. Without a handler they are dropped.
  std::function<void(ByteView, const udp::endpoint&, const std::shared_ptr<udp::socket>&)> stream_datagram;
  // Name lookup of a STUN server "host:port" (first IPv4 answer), bounded by
  // the caller; the system resolver by default.
  std::function<asio::awaitable<std::optional<udp::endpoint>>(std::string, std::chrono::milliseconds)> resolve_stun;

  static MuxEnv process();
  MuxEnv with_defaults() const;  // fills what is empty
};

// Control packets from the controller, at most 256 waiting; more are
// dropped like lost datagrams.
inline constexpr std::size_t kControlChannelBound = 256;
using ControlChannel = asio::experimental::concurrent_channel<void(std::error_code, Bytes)>;

class ControlReceiver {
 public:
  explicit ControlReceiver(std::shared_ptr<ControlChannel> ch) : ch_(std::move(ch)) {}
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) noexcept = default;
  ~ControlReceiver();
  // The next packet; none once the session slot is gone.
  asio::awaitable<std::optional<Bytes>> receive();
  // A packet already waiting, without blocking.
  std::optional<Bytes> try_receive();
  // Ends a waiting `receive` (and every later one) with none.
  void close();

 private:
  std::shared_ptr<ControlChannel> ch_;
};

struct HostUdpSessionSlot {
  HostUdpSessionSlot(std::shared_ptr<WrpUdpCipher> c, std::shared_ptr<ControlChannel> ch, rt::MonoTime now)
      : created(now), cipher(std::move(c)), control(ch), rtx("UDP retransmission lock", now) {}

  static constexpr std::uint64_t kNever = UINT64_MAX;
  rt::MonoTime created;
  std::shared_ptr<WrpUdpCipher> cipher;
  std::weak_ptr<ControlChannel> control;
  std::atomic<std::uint64_t> last_receive_ns{kNever};
  rt::Guarded<UdpRtxSentCache> rtx;
  rt::SharedGuarded<std::optional<udp::endpoint>> peer{"UDP peer lock"};
  std::atomic<bool> confirmed{false};

  void touch(rt::MonoTime now);
  // Time since the last sign of life; none when never.
  std::optional<std::chrono::nanoseconds> silence(rt::MonoTime now) const;
  std::optional<udp::endpoint> peer_now() const;
  // Last receive less than 5 s ago and a peer known.
  bool alive_with_peer(rt::MonoTime now) const;
};

class HostUdpSessionHandle {
 public:
  HostUdpSessionHandle(std::shared_ptr<HostUdpMux> mux, std::shared_ptr<HostUdpSessionSlot> slot)
      : mux_(std::move(mux)), slot_(std::move(slot)) {}
  HostUdpSessionHandle(HostUdpSessionHandle&&) noexcept = default;
  HostUdpSessionHandle& operator=(HostUdpSessionHandle&&) noexcept = default;
  ~HostUdpSessionHandle();  // unregisters the session

  void preconfirm_peer(const udp::endpoint& peer);
  bool is_active() const;
  void update_rtx_bitrate_bps(std::uint32_t bits_per_second);

  // True when every datagram of the frame went to the socket; false (send it
  // over the WebSocket) when the path is not active, the frame cannot be cut
  // (more than `kMaxFragments`) or sealed, or a send failed. The retransmission cache keeps
  // the frame itself, not a copy.
  asio::awaitable<bool> try_send_video_frame_with_fec(std::uint32_t frame_id, std::shared_ptr<const Bytes> frame,
                                                      std::uint8_t requested_group);

  const std::shared_ptr<HostUdpSessionSlot>& slot() const { return slot_; }
  const std::shared_ptr<HostUdpMux>& mux() const { return mux_; }

 private:
  std::shared_ptr<HostUdpMux> mux_;
  std::shared_ptr<HostUdpSessionSlot> slot_;
};

// Relay fields of a multiplexer bound through a relay node.
struct RelayBinding {
  std::string session;  // the full relay session text
  std::uint16_t port = 0;
  udp::endpoint relay_addr;
  std::array<std::uint8_t, 16> bind_tag{};
  std::uint64_t relay_session_id = 0;
};

class HostUdpMux : public std::enable_shared_from_this<HostUdpMux> {
 public:
  // Binds (address, port), else (address, 0); for 0.0.0.0 also [::] on the
  // same port (IPv6 only). A non-loopback bind becomes the active
  // multiplexer and refreshes its WAN addresses every 22 s. None on failure.
  static std::shared_ptr<HostUdpMux> bind_matching_with_streams(asio::any_io_executor ex,
                                                                const asio::ip::address& address, std::uint16_t port,
                                                                MuxEnv env = MuxEnv::process());

  // A multiplexer on a fresh socket, bound at the relay named by the relay
  // WebSocket URL. None on any failure (nothing is left open).
  // The relay's name is looked up on the lookup pool, at most 5 s.
  static asio::awaitable<std::shared_ptr<HostUdpMux>> connect_relay_outbound(asio::any_io_executor ex,
                                                                             std::string relay_ws_url,
                                                                             MuxEnv env = MuxEnv::process());

  ~HostUdpMux();

  std::expected<std::pair<HostUdpSessionHandle, ControlReceiver>, std::string> register_session(const Key32& key);
  void spawn_rx_loop_on_socket(std::shared_ptr<udp::socket> socket);
  // What the receive loop does with one datagram from `from` on `socket`
  // (opened in place, so `d` is changed).
  void handle_datagram(std::span<std::uint8_t> d, const udp::endpoint& from,
                       const std::shared_ptr<udp::socket>& socket);
  const std::shared_ptr<udp::socket>& primary_socket() const { return primary_; }
  asio::awaitable<rt::IoResult<std::size_t>> send_datagram(ByteView datagram, udp::endpoint to);
  // Datagrams of `segment` bytes back to back in `run` (the last may be shorter; at most 64 of
  // them and 64 KiB together), sent in order: in one send that the kernel cuts into the
  // datagrams (UDP segmentation offload) where the socket takes it, one pass through the
  // network stack for all of them rather than one each; else one by one. The bytes sent.
  asio::awaitable<rt::IoResult<std::size_t>> send_datagram_run(ByteView run, std::size_t segment, udp::endpoint to);

  // Ends the receive loops and the multiplexer's tasks and closes the
  // sockets. Idempotent.
  void stop();
  bool stopped() const { return stopped_.load(); }

  std::uint16_t local_port() const { return local_port_; }
  bool has_v6_socket() const { return static_cast<bool>(v6_); }
  const std::optional<RelayBinding>& relay() const { return relay_; }
  std::size_t session_count() const;
  const rt::Clock& clock() const { return *env_.clock; }
  const MuxEnv& env() const { return env_; }
  asio::any_io_executor executor() const { return ex_; }

  // Hole punching: five waves of punch datagrams towards the targets built
  // from the candidate texts. Returns at once.
  void punch_towards_peer_addrs(const std::vector<std::string>& candidates);

  // The public UDP addresses ("udp://a.b.c.d:port") at which this socket is
  // seen, from STUN answers, cached per multiplexer. Never fails.
  asio::awaitable<std::vector<std::string>> discover_live_wan_udp_addrs(std::chrono::milliseconds timeout, bool live);
  // The public IPv4 of the cache when it is younger than 180 s.
  std::optional<asio::ip::address_v4> cached_wan_ipv4() const;

  struct StunPending {
    preflight::StunTransactionId id{};
    std::shared_ptr<asio::experimental::concurrent_channel<void(std::error_code, std::optional<udp::endpoint>)>> reply;
    std::weak_ptr<void> waiter;  // gone once the requester stopped waiting
  };
  struct WanCache {
    std::vector<std::string> addrs;
    rt::MonoTime stored_at;
    // The STUN servers asked: an answer of other servers (the built-in list a
    // host starts with, before the cloud's profile names its own) is not kept.
    std::vector<std::string> servers;
  };

 private:
  HostUdpMux(asio::any_io_executor ex, MuxEnv env);

  asio::awaitable<void> rx_loop(std::shared_ptr<udp::socket> socket);
  // Echoes and retransmissions: at once, or after waiting for room.
  void send_or_wait(const std::shared_ptr<udp::socket>& socket, ByteView d, const udp::endpoint& to);
  bool handle_stun_response(ByteView d);
  asio::awaitable<void> wan_refresh_loop(std::weak_ptr<HostUdpMux> self);
  asio::awaitable<void> relay_bind_burst(std::weak_ptr<HostUdpMux> self);
  asio::awaitable<void> session_bind_loop(std::weak_ptr<HostUdpSessionSlot> slot, std::uint64_t conn_id);
  asio::awaitable<std::vector<std::string>> run_discovery(std::chrono::milliseconds timeout,
                                                          std::vector<std::string> servers);
  asio::awaitable<std::vector<std::string>> discover_on_strand(std::chrono::milliseconds timeout,
                                                               std::vector<std::string> servers);
  std::optional<std::vector<std::string>> fresh_cached(bool live, const std::vector<std::string>& servers) const;
  void unregister(std::uint64_t conn_id, const HostUdpSessionSlot* slot);
  void track_task_timer(const std::shared_ptr<asio::steady_timer>& t);
  asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration d);
  friend class HostUdpSessionHandle;

  asio::any_io_executor ex_;
  MuxEnv env_;
  std::shared_ptr<udp::socket> primary_;
  std::shared_ptr<udp::socket> v6_;
  std::uint16_t local_port_ = 0;
  std::optional<RelayBinding> relay_;
  std::shared_ptr<ws::RelayByteMeter> meter_;
  rt::Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<HostUdpSessionSlot>>> sessions_{
      "UDP session table lock"};
  rt::Guarded<std::deque<StunPending>> stun_pending_{"STUN transaction lock"};
  rt::Guarded<std::optional<WanCache>> wan_cache_{"WAN address cache lock"};
  std::shared_ptr<asio::experimental::concurrent_channel<void(std::error_code, bool)>> discovery_lock_;
  std::atomic<bool> stopped_{false};
  // The kernel or the path refused a segmented send (or the kernel does not know it, as the
  // first run's probe found): runs go one datagram at a time from then on.
  std::atomic<bool> segmenting_refused_{false};
  std::atomic<bool> segmenting_probed_{false};
  std::mutex timers_mutex_;
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

// Socket options of every fast-path socket: 4 MiB send and receive buffers,
// IP_TOS 0x88. Failures are ignored.
void tune_udp_socket_buffers(udp::socket& socket);

// Acting on the multiplexer in the slot; nothing when it is empty or gone.
void active_host_punch_towards(const std::vector<std::string>& candidates,
                               ActiveMuxSlot& slot = process_active_host_udp_mux());
asio::awaitable<std::vector<std::string>> active_host_discover_wan_udp_addrs(
    std::chrono::milliseconds timeout, bool live, ActiveMuxSlot& slot = process_active_host_udp_mux());
std::optional<asio::ip::address_v4> cached_host_wan_ipv4(ActiveMuxSlot& slot = process_active_host_udp_mux());

}  // namespace wevi_zivara::udp_fast
