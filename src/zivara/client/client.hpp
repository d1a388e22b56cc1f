#pragma once
// One controller session with one host: the shared client object, its two
// outbound queues to the writer task, request numbering and the matching of
// the host's replies to waiting requests, and the stores the reader fills.
//
// A client is built connected by `finalize_connected_session` (session.hpp)
// and never reconnects. The session ends once, by `end_session`: connected
// false, every waiting call failed, true on the shutdown watch.
#include <atomic>
#include <chrono>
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
#include <asio/steady_timer.hpp>

#include "proto/event/message.hpp"
#include "proto/event/pairing.hpp"
#include "proto/request/request.hpp"
#include "proto/target/kinds.hpp"
#include "proto/wire/input_packet.hpp"
#include "zivara/client/frame_store.hpp"
#include "zivara/client/inbound_media.hpp"
#include "zivara/client/input_fence.hpp"
#include "zivara/client/remote_ops.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/queue.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/tunnel/client_tunnels.hpp"

namespace wevi_zivara::client {

namespace text {
inline constexpr std::string_view kPeerDisconnected = "zivara peer disconnected";
inline constexpr std::string_view kConnectionClosed = "zivara connection closed";
inline constexpr std::string_view kClosedWhileAwaiting = "zivara connection closed while awaiting RPC";
inline constexpr std::string_view kRpcTimedOut = "zivara RPC timed out";
inline constexpr std::string_view kWaitersPoisoned = "rpc_waiters poisoned";
inline constexpr std::string_view kSendChannelClosed = "zivara send channel closed";
}  // namespace text

class SendWire;

// What the writer sends; see writer_task.
struct OutboundItem {
  struct Json {
    std::string text;
  };
  struct Binary {
    std::vector<std::uint8_t> packet;
    bool input = false;  // an input packet, counted by the client's InputOrderFence
  };
  struct Pong {
    std::vector<std::uint8_t> payload;
  };
  struct Close {};
  // Wakes the writer for the bytes a direct write left (send_wire.hpp).
  struct Resume {};
  std::variant<Json, Binary, Pong, Close, Resume> v;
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

// The way a non-key input packet may leave: the UDP control path while it is allowed, or
// the session in any case, so that key and text packets queued after it (they always go
// by the session) cannot overtake it on the way to the host.
enum class InputRoute : std::uint8_t { fastest, session };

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
  std::size_t chunks() const { return live_chunks_; }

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

// Stream settings a replacement session replays (clone_stream_state_from).
struct StreamSubscription {
  std::string target_id;
  std::uint32_t max_fps = 0;         // as requested
  std::vector<std::uint8_t> codecs;  // video codec bytes; 3 H.264, 4 HEVC
};
struct StreamQuality {
  std::string target_id;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_height_px;  // clamped into 720..2160
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<wevi_proto::StreamQualityPreset> preset;
  std::optional<bool> dynamic_fps;
};
struct CursorCapture {
  std::string target_id;
  bool capture = false;
};

// The host's last pipeline packet (0x12) and the controller's own figures.
struct PipelineSnapshot {
  std::uint64_t video_loss_events = 0;
  std::array<float, 3> host_stage_ms{};
  float client_stage_ms = 0;
  std::uint16_t host_word = 0;  // a size in KiB
  std::array<std::uint8_t, 2> host_bytes{};
  std::array<bool, 3> host_flags{};  // bit 1: degraded, bit 2: still
};

using AudioPacket = std::pair<std::uint32_t, SharedBytes>;

struct UdpFastEndpoint;  // udp_path.hpp

struct ClientIdentity {
  std::string endpoint_url;
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::optional<std::string> host_identity_pubkey_hex;
  bool trusted_device_enrolled = false;
  bool trust_asked = false;  // what the hello asked of the host's trust
  bool via_relay = false;
  std::uint8_t relay_kind = 0;
  bool media_lanes_available = false;
  std::uint32_t connect_ms = 0;
};

class WrpZivaraClient {
 public:
  // A call's answer; none: its time ran out.
  using Answer = std::optional<wevi_proto::WrpRpcMessage>;
  using Waiter = rt::OneshotSender<Answer>;
  struct WaiterEntry {
    Waiter tx;
    CallKinds kinds;
    std::chrono::steady_clock::time_point deadline;
  };
  // The waiting calls by number. While any wait, one expiry task looks at
  // their deadlines every `kExpiryTick` (a timer per call costs more than
  // the call); it ends with the last call or when the session ends.
  struct WaitingCalls {
    std::map<std::uint64_t, WaiterEntry> calls;
    std::shared_ptr<asio::steady_timer> expiry;  // set while the task runs
  };
  static constexpr std::chrono::milliseconds kExpiryTick{100};

  WrpZivaraClient(ClientIdentity id, std::vector<wevi_proto::ZivaraTargetSummary> targets,
                  rt::QueueSender<OutboundItem> packet_tx, rt::QueueSender<OutboundItem> request_tx,
                  rt::WatchSender<bool> shutdown_tx, const rt::Clock& clock = rt::system_clock());
  WrpZivaraClient(const WrpZivaraClient&) = delete;
  WrpZivaraClient& operator=(const WrpZivaraClient&) = delete;

  // Sends one request and waits at most max(timeout_secs, 1) s for its reply.
  asio::awaitable<std::expected<wevi_proto::WrpRpcMessage, std::string>> call_rpc(wevi_proto::WrpRpcRequest request,
                                                                                  std::uint64_t timeout_secs,
                                                                                  CallKinds kinds = {});
  void disconnect();
  // After `disconnect`: true once the writer has ended, having written what
  // queue 1 held before the Close; false when `deadline` came first.
  bool wait_for_close_sent(std::chrono::steady_clock::time_point deadline) const;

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
  // Queue 1 whether or not the session is over; false once the writer is gone.
  bool queue_packet(std::vector<std::uint8_t> packet);
  const rt::Clock& clock() const { return clock_; }

  // ---- input sends (input_sends.cpp). None waits for an answer.
  // Errors: "zivara peer disconnected", "zivara send channel closed".
  std::expected<void, std::string> send_input_now(const wevi_proto::wire::WrpInputPacket& packet,
                                                  InputRoute route = InputRoute::fastest);
  std::expected<void, std::string> send_multitouch(std::vector<wevi_proto::wire::TouchSlotCommand> contacts,
                                                   bool normalized);
  std::expected<void, std::string> send_nav_action(std::uint8_t action);
  // Queue 1 only; text past 65,535 bytes leaves as several packets, each cut
  // on a character boundary. Error: "zivara connection closed".
  std::expected<void, std::string> send_text_commit(std::string_view text);
  std::expected<void, std::string> send_hid_key_with_locks(std::uint16_t usage, bool pressed, std::uint8_t modifiers,
                                                           std::uint8_t lock_flags);
  // Lifts the held pointer buttons, the eight modifiers and all touch
  // contacts, each only when it may be held; sent once even when raced.
  void release_held_inputs_now();
  // The UDP control path: one sealed control datagram (type 3) when the
  // fast path is active and the socket takes it at once; else false.
  bool try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes);
  // Input may take the UDP control path: no key this controller pressed is
  // still down (keys go by the session, and what follows them too), every
  // input packet the session carried has been answered by the host's Pong
  // (input_fence.hpp), and the host's last datagram arrived within 1,000 ms.
  bool udp_input_allowed() const;
  // A fresh socket for the fast path (see udp_path.hpp); false when the
  // session is over, has no fast path, the preflight rules the host out or
  // no socket could be bound.
  bool rebind_udp_fast_path_with_mode(bool prefer_physical_nic);
  // The interface mode of this session's rebinds: the physical interface
  // unless the session runs through a relay (whose path may sit on a
  // virtual interface).
  bool prefers_physical_nic() const { return !identity.via_relay; }
  std::optional<InputAck> input_ack() const;

  // ---- stream subscription and quality (stream_control.cpp). Each setting
  // is stored before its request is sent, whatever the outcome.
  asio::awaitable<std::expected<void, std::string>> subscribe_stream_with_codecs(std::string target_id,
                                                                                 std::uint32_t max_fps,
                                                                                 std::vector<std::uint8_t> codecs);
  asio::awaitable<std::expected<void, std::string>> unsubscribe_stream();
  asio::awaitable<std::expected<void, std::string>> set_stream_quality_ex(
      std::string target_id, std::optional<wevi_proto::StreamQualityPreset> preset,
      std::optional<std::uint32_t> max_fps, std::optional<std::uint32_t> max_height_px,
      std::optional<std::uint32_t> bitrate_kbps, std::optional<bool> dynamic_fps);
  // Replays `source`'s stream state here and waits up to 120 ms for the
  // first picture; failures are ignored.
  asio::awaitable<void> clone_stream_state_from(std::shared_ptr<WrpZivaraClient> source);
  std::expected<void, std::string> request_keyframe_with_flags(std::uint8_t flags);
  std::expected<void, std::string> send_video_ack(wevi_proto::wire::VideoFrameAck ack);
  bool is_stream_subscribed() const;
  PipelineSnapshot pipeline_snapshot() const;
  std::optional<std::pair<std::uint64_t, std::string>> pushed_clipboard_since(std::uint64_t after) const;
  // Host settings replayed with the stream.
  asio::awaitable<std::expected<void, std::string>> set_cursor_capture(std::string target_id, bool capture);
  asio::awaitable<std::expected<void, std::string>> set_auto_clipboard(bool enabled);
  asio::awaitable<std::expected<std::string, std::string>> send_key_combo(std::string target_id, std::string combo);
  // Releases everything held here and on the host; never fails.
  asio::awaitable<void> release_all_modifiers(std::string target_id);

  // ---- remote operations: one request through call_rpc each; a reply of
  // another kind fails with "unexpected ... reply: " and its debug form.
  template <class T>
  using Op = asio::awaitable<std::expected<T, std::string>>;
  using Terminals = std::vector<wevi_proto::ZivaraTerminalSummary>;

  // Terminals (terminal_ops.cpp). The terminal list cache follows every reply.
  Op<ZivaraTerminalAttachment> open_terminal(std::string target_id, std::optional<std::string> custom_title,
                                             std::optional<std::string> shell, std::optional<std::string> cwd,
                                             std::uint16_t cols, std::uint16_t rows, bool persistent, bool mcp_origin);
  Op<ZivaraTerminalAttachment> attach_terminal(std::string target_id, std::string term_id, std::uint16_t cols,
                                               std::uint16_t rows, std::optional<std::uint64_t> known_offset);
  Op<Terminals> list_terminals(std::string target_id);
  Op<Terminals> close_terminal(std::string target_id, std::string term_id, bool force_kill);
  Op<Terminals> rename_terminal(std::string target_id, std::string term_id, std::optional<std::string> custom_title);
  // After an `action_ok` the cached list as it stands.
  Op<Terminals> detach_terminal(std::string target_id, std::string term_id);
  Op<wevi_proto::event::TerminalEnvironment> check_terminal_environment(std::string target_id);
  Op<wevi_proto::event::TerminalAccessResult> verify_terminal_access(std::string target_id, std::string credential,
                                                                     bool unlock_desktop);
  Op<void> open_local_terminal_co_view(std::string target_id, std::string term_id);
  Op<ZivaraExecResult> exec_command_ext(std::string target_id, std::string command, std::vector<std::string> args,
                                        std::optional<std::string> stdin_text, std::optional<std::string> shell,
                                        std::optional<std::string> cwd, std::map<std::string, std::string> env,
                                        std::optional<std::uint64_t> timeout_ms,
                                        std::optional<std::uint32_t> max_output_bytes, bool mcp_origin);
  Op<ZivaraExecResult> exec_command(std::string target_id, std::string command, std::optional<std::string> shell,
                                    std::optional<std::string> cwd, std::optional<std::uint64_t> timeout_ms);
  // Terminal bytes on queue 1; "disconnected" when the session is over.
  // Input leaves in pieces of at most 32,768 bytes.
  std::expected<void, std::string> send_terminal_input(std::uint16_t term_num, std::span<const std::uint8_t> data);
  std::expected<void, std::string> send_terminal_resize(std::uint16_t term_num, std::uint16_t cols, std::uint16_t rows,
                                                        std::uint16_t pixel_width, std::uint16_t pixel_height);
  std::expected<void, std::string> send_terminal_signal(std::uint16_t term_num, wevi_proto::wire::TermSignalCode code);
  std::expected<void, std::string> send_terminal_ack(std::uint16_t term_num, std::uint64_t offset,
                                                     std::uint32_t window);
  // The buffered output (acknowledged with window 262,144) and the exit report.
  TerminalOutputDrain drain_terminal_output(std::uint16_t term_num);

  // Files (file_ops.cpp); 15 s each.
  Op<wevi_proto::ZivaraFilesListing> list_files_with_origin(std::string target_id, std::optional<std::string> path,
                                                            bool mcp_origin);
  Op<wevi_proto::ZivaraFilesListing> list_files(std::string target_id, std::optional<std::string> path);
  Op<void> create_dir_with_origin(std::string target_id, std::string path, bool mcp_origin);
  Op<void> create_dir(std::string target_id, std::string path);
  Op<void> delete_file_with_origin(std::string target_id, std::string path, bool mcp_origin);
  Op<void> delete_file(std::string target_id, std::string path);
  Op<std::pair<bool, std::optional<wevi_proto::ZivaraFileEntry>>> stat_file_with_origin(std::string target_id,
                                                                                        std::string path,
                                                                                        bool mcp_origin);

  // Transfers (transfers.cpp); see transfers.hpp.
  Op<UploadOutcome> upload_chunked_internal(UploadArgs args, TransferProgress progress = {});
  // (detail, instant_dedup_hit)
  Op<std::pair<std::string, bool>> upload_and_push_file_as_with_origin(std::string target_id, std::string local_path,
                                                                       std::optional<std::string> dest_dir,
                                                                       std::optional<std::string> file_name,
                                                                       bool mcp_origin, TransferProgress progress = {});
  Op<std::pair<std::string, bool>> upload_and_push_file_as(std::string target_id, std::string local_path,
                                                           std::optional<std::string> dest_dir,
                                                           std::optional<std::string> file_name,
                                                           TransferProgress progress = {});
  Op<std::pair<std::string, bool>> upload_and_push_file_to(std::string target_id, std::string local_path,
                                                           std::optional<std::string> dest_dir,
                                                           TransferProgress progress = {});
  Op<UploadOutcome> upload_and_install_package(std::string target_id, std::string package_path, bool auto_launch,
                                               TransferProgress progress = {});
  Op<DownloadOutcome> download_zivara_file_unboxed(DownloadArgs args, TransferProgress progress = {});
  Op<DownloadOutcome> download_zivara_file_to_dir_with_origin(std::string target_id, std::string remote_path,
                                                              std::string local_dir, bool mcp_origin,
                                                              TransferProgress progress = {});
  Op<DownloadOutcome> download_zivara_file_to_dir(std::string target_id, std::string remote_path, std::string local_dir,
                                                  TransferProgress progress = {});
  Op<DownloadOutcome> download_zivara_file_to_path_with_origin(std::string target_id, std::string remote_path,
                                                               std::string local_path, bool mcp_origin,
                                                               TransferProgress progress = {});

  // Queries and settings (query_ops.cpp).
  Op<std::vector<wevi_proto::ZivaraAppEntry>> list_apps(std::string target_id);
  // One "ensure_app_ready" request, its reply awaited at most 90 s; any reply
  // but the host's error is success (its content is not used).
  Op<void> ensure_app_ready(std::string target_id, std::string package_name, std::optional<std::string> orientation);
  Op<std::vector<wevi_proto::ZivaraTargetSummary>> refresh_targets();
  Op<wevi_proto::ZivaraSystemTelemetry> get_system_telemetry(std::string target_id);
  Op<ZivaraUiTree> inspect_ui_tree(std::string target_id, std::uint8_t max_depth, std::uint16_t max_nodes,
                                   bool clickable_only, bool mcp_origin);
  Op<ZivaraDisplayModes> list_display_modes(std::string target_id);
  Op<ZivaraSnapshotPng> capture_snapshot_png_ex(std::string target_id, std::uint32_t max_width,
                                                std::optional<wevi_proto::CropRect> crop, bool mcp_origin);
  // "data:image/png;base64," and the host's PNG; refused unless standard base64.
  Op<std::string> capture_thumbnail(std::string target_id, std::uint32_t max_width);
  Op<std::string> get_clipboard(std::string target_id);
  Op<void> set_clipboard(std::string target_id, std::string text);
  Op<std::string> set_display_resolution(std::string target_id, std::uint32_t width, std::uint32_t height);
  Op<std::vector<wevi_proto::ZivaraTargetSummary>> create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t refresh_rate, bool hi_dpi,
                                                                          std::optional<std::string> name);
  Op<std::vector<wevi_proto::ZivaraTargetSummary>> remove_virtual_display(std::string target_id);
  Op<void> sign_out_host_account();

  // ---- local port forwards (tunnel_ops.cpp), kept by the session's tunnels;
  // a client without them (one built without a transport) refuses as a lost
  // session, lists nothing and closes nothing.
  std::expected<tunnel::LocalPortForwardInfo, std::string> open_local_port_forward_with_origin(
      std::string_view target_id, std::string_view zivara_host, std::uint16_t zivara_port, std::uint16_t local_port,
      std::string_view bind_ip, std::optional<std::string> label, std::optional<std::uint64_t> ttl_secs,
      bool mcp_origin);
  std::vector<tunnel::LocalPortForwardInfo> list_local_port_forwards() const;
  // One forward by its trimmed id, or all of them; how many were closed.
  std::size_t close_local_port_forward(std::optional<std::string_view> tunnel_id);
  // An OAuth redirect caught here replayed to the listener on the target's
  // loopback port through a short-lived loopback tunnel; the listener's answer.
  Op<std::string> bridge_oauth_callback(std::string target_id, std::string callback_url);
  // Queue 2 behind the requests (tunnel data and close packets keep their
  // order with the requests); false when the session is over.
  bool queue_request_packet(std::vector<std::uint8_t> packet);

  // ---- audio
  rt::WatchReceiver<std::uint64_t> audio_changes() const { return audio_changes_.subscribe(); }
  void bump_audio_changes() { audio_changes_.send(audio_version_.fetch_add(1) + 1); }

  // Inbound routing, called by the reader for each opened record.
  void route_inbound_json(std::string_view text);
  void route_inbound_packet(std::span<const std::uint8_t> packet);
  // The one end of the session; `queue_close` asks the writer for a Close frame.
  void end_session(bool queue_close);

  const ClientIdentity identity;
  // This client's own number in the process, never reused: a window that
  // shows a host tells a new session of that host from the one it had.
  const std::uint64_t serial;
  std::atomic<std::uint32_t> rtt_ms;

  // Stores filled by the reader.
  rt::Guarded<TerminalOutputStore> terminal_output{"terminal_output"};
  rt::Guarded<LoopbackInbox> loopback_tunnel_inbox{"loopback_tunnel_inbox"};
  rt::SharedGuarded<std::optional<InputAck>> latest_input_ack{"latest_input_ack"};
  rt::SharedGuarded<CursorState> cursor_state{"cursor_state"};
  rt::SharedGuarded<PipelineTelemetry> pipeline_telemetry{"pipeline_telemetry", PipelineTelemetry{}};

  // Live media (inbound_media.cpp, stream_control.cpp).
  std::shared_ptr<LatestZivaraFrameStore> frame_store;
  rt::Guarded<ClientRxArrivalStats> rx_arrival_stats{"rx_arrival_stats"};
  rt::Guarded<std::optional<Rgb565Reference>> rgb565_reference{"rgb565_reference"};
  std::atomic<std::uint16_t> client_stage_tenths_ms{0};
  std::atomic<std::uint8_t> pending_ack_flags{0};
  std::shared_ptr<std::atomic<bool>> ui_acks = std::make_shared<std::atomic<bool>>(false);
  rt::Guarded<std::deque<AudioPacket>> audio_packets{"audio_packets"};
  std::atomic<std::uint64_t> video_loss_events{0};
  rt::Guarded<std::optional<StreamSubscription>> stream_subscription{"stream_subscription"};
  rt::Guarded<std::optional<StreamQuality>> stream_quality{"stream_quality"};
  rt::Guarded<std::optional<CursorCapture>> cursor_capture{"cursor_capture"};
  std::atomic<bool> auto_clipboard{false};

  // The UDP fast path, when the host offered one; set by session start
  // before any task runs and never changed after.
  std::shared_ptr<UdpFastEndpoint> udp_fast;
  // The session's tunnels (`attach_session_tunnels`); set like `udp_fast`.
  std::shared_ptr<tunnel::ClientTunnels> tunnels;
  // The stream's sending side shared with the writer (send_wire.hpp); set
  // like `udp_fast`, none on a client without transport.
  std::shared_ptr<SendWire> send_wire;
  std::atomic<bool> udp_fast_active{false};

  // Input state (input_sends.cpp). The fence is shared with the writer
  // and the reader, which note Pings and Pongs on it.
  std::shared_ptr<InputOrderFence> input_fence = std::make_shared<InputOrderFence>();
  std::atomic<bool> touch_held{false};
  std::atomic<bool> modifiers_held{false};
  std::atomic<bool> pointer_held{false};

 private:
  // Remembers which keys this controller holds down.
  void note_key(std::uint16_t usage, bool pressed);
  // Queue 1 for an input packet, counted by `input_fence`.
  bool queue_input_packet(std::vector<std::uint8_t> packet);
  // A packet for queue 1, written at once instead when the writer waits idle.
  bool send_or_queue(OutboundItem::Binary b);
  rt::Guarded<std::set<std::uint16_t>> keys_down_{"keys_down"};
  std::atomic<bool> any_key_down_{false};

  // Hands `m` to the call it answers, if any.
  void complete(wevi_proto::WrpRpcMessage&& m, std::optional<std::uint64_t> number);
  // Applies a received message to the mirror of the host.
  void apply_to_mirror(const wevi_proto::WrpRpcMessage& m, bool numbered);
  void fail_all_waiters();

  const rt::Clock& clock_;
  std::shared_ptr<std::atomic<bool>> connected_;
  rt::WatchSender<std::uint64_t> audio_changes_;
  std::atomic<std::uint64_t> audio_version_{0};
  std::atomic<bool> kicked_{false};
  std::atomic<std::uint64_t> next_req_id_{1};
  rt::QueueSender<OutboundItem> packet_tx_;
  rt::QueueSender<OutboundItem> request_tx_;
  rt::WatchSender<bool> shutdown_tx_;
  using CallTable = rt::Guarded<WaitingCalls>;
  static asio::awaitable<void> expire_calls(std::shared_ptr<CallTable> table, std::shared_ptr<asio::steady_timer> tick);
  std::shared_ptr<CallTable> rpc_waiters_ = std::make_shared<CallTable>("rpc_waiters");
  rt::SharedGuarded<wevi_proto::event::HostMirror> mirror_{"host_mirror"};
  // How many terminal chunks and exit reports wait to be drained, as last set
  // under their locks: a drain that finds none takes no lock, so a caller
  // polling for output does not hold up the reader storing it.
  std::atomic<std::size_t> terminal_chunks_waiting_{0};
  std::atomic<std::size_t> terminal_exits_waiting_{0};
};

// Gives a session's client its tunnels: tunnel packets and the session's end
// reach them, their requests and packets leave through the client's queues.
void attach_session_tunnels(const std::shared_ptr<WrpZivaraClient>& client, asio::any_io_executor executor);

}  // namespace wevi_zivara::client
